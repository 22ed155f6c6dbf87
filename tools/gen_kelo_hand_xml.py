#!/usr/bin/env python3
"""Write the hand's device description config/kelo_hand.xml.

The object layout (which entry lies at which index and subindex, its
name-table name and its name as the device description spells it) comes from
the rows of hmi/driver/object_mapping_rules.h, the same rows from which the
HMI builds its name table and its entry constants. This script adds what the
rows do not say: the entry's data type and its access text, chosen by the
small tables below, and a default value for a handful of entries so that the
simulated hand starts in a plausible state.

Usage:
  gen_kelo_hand_xml.py [--output PATH]   write the file (default: config/kelo_hand.xml)
  gen_kelo_hand_xml.py --check           exit 1 when the shipped file is not what
                                         this script writes
  gen_kelo_hand_xml.py --list            print "name<TAB>index<TAB>subindex<TAB>type<TAB>access"
                                         for every entry, as the HMI loads them
"""

import argparse
import re
import struct
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RULES = ROOT / "hmi" / "driver" / "object_mapping_rules.h"
DEFAULT_OUTPUT = ROOT / "config" / "kelo_hand.xml"

JOINT_BASE, FINGER_STRIDE, JOINT_STRIDE = 0x2000, 0x800, 0x100
FINGER_LINK_BASE, BUS_STAT_INDEX = 0x51D0, 0x51DA

# File type -> (bit size, type the HMI loads it as). Only types that the
# loader maps to an SDO size equal to their own size are used: no BOOL (bool
# entries can be neither written nor decoded), no INT/LINT/ULINT (the loader
# maps them to 32-bit types of another size).
FILE_TYPES = {
    "USINT": (8, "uint8"),
    "SINT": (8, "int8"),
    "UINT": (16, "uint16"),
    "UDINT": (32, "uint32"),
    "DINT": (32, "int32"),
    "REAL": (32, "float"),
}

# ---------------------------------------------------------------------------
# Type and access choices. Each table is a list of (regular expression over
# the name-table name without its joint / finger / bus prefix, type, access);
# the first full match wins. "ro" entries are readings, states and
# statistics; "rw" entries are settings and commands; "wo" can only be
# written.

JOINT_CHOICES = [
    # motor and driver data
    (r"MOT_(Rated|Max)_RPM", "UDINT", "rw"),
    (r"MOT_Pole_Pairs", "USINT", "rw"),
    (r"MOT_.*", "REAL", "rw"),
    (r"DRV_(Firmware_Version|Firmware_Date|Joint_Info)", "UDINT", "ro"),
    (r"DRV_Voltage_Class", "UINT", "ro"),
    (r"DRV_(Rated|Max)_Output_(Power|Current)", "REAL", "ro"),
    # selections and switches
    (r"Mode_Select|Direction_Select|Encoder\d_Dir", "USINT", "rw"),
    (r"Encoder\d_Offset", "REAL", "rw"),
    (r"Encoder\d_Raw", "UDINT", "ro"),
    (r"Encoder\d_Pos_Fdbk", "REAL", "ro"),
    (r"Gear_Ratio", "REAL", "rw"),
    (r"PL_POS_CMD_Source|VL_VEL_CMD_Source|TL_Torque_CMD_Source", "USINT", "rw"),
    (r"CSP_Sin_Level", "USINT", "rw"),
    (r"CSP_Buffer_Threshold|POS_Filter_Bandwidth|RT_POS_User_Filter_Cutoff_Freq", "UINT", "rw"),
    (r"Derating_(L1|L2|Recovery)_Temperature", "UINT", "rw"),
    (r"POS_Set_Value", "DINT", "ro"),
    # position windows, position limits and error maxima are position counts
    (r"PL_POS_Arrive_Window|Target_POS_Window|CSP_(Start_)?POS_Error_Max", "DINT", "rw"),
    (r"Profile_POS_VEL_Limit|RPM_Limit|POS_Soft_Limit_(CW|CCW)|TL_Iq_Limit", "DINT", "rw"),
    (r"RSVD\d+", "UDINT", "rw"),
    (r"Torque_Ramp_Rate|VEL_Ramp_Rate|Target_VEL_Window|Profile_(ACCEL|DECEL)", "UDINT", "rw"),
    (r"Torque_Slew_Rate|Overspeed_Threshold", "UDINT", "rw"),
    # control loop
    (r"VL_Kp|VL_Ti|PL_Kp|CL_Iq_Kp|CL_Iq_Ki", "REAL", "rw"),
    (r"Carrier_Wave_Freq", "UINT", "rw"),
    (r"Auto_Adjust_Mode|Rigidity_Level|Inertia_Identification_Mode", "USINT", "rw"),
    # protection thresholds: temperatures, voltages, currents
    (r"Driver_OTP|Motor_OTP|BUS_OVP|BUS_UVP|Driver_OCP|Driver_LCP", "REAL", "rw"),
    # readings
    (r"Single_Turn_POS|Multi_Turn_POS|Output_POS", "DINT", "ro"),
    (r"FOC_DT|System_Time", "UDINT", "ro"),
    (r"Motor_Speed|Output_Speed|Mechanical_Angle|Electrical_Angle|BUS_Voltage"
     r"|MCU_Temperature|REF_Voltage|Load_AVG|FOC_Iq|FOC_Id|Iphase_[ABC]|Output_Power", "REAL", "ro"),
    (r"COMMU_ID", "USINT", "rw"),
    # commands
    (r"User_Config_Init|Motor_Calibration_Control|POS_Limit_Calibration_Control|Reset_Error"
     r"|Openloop_Control|RTS_Diagnostic_Control|Soft_Reset|Cogging_Calibration_Control"
     r"|Cogging_Compensation_Control|Set_Origin_Control", "USINT", "rw"),
    (r"Openloop_Current_Limit|Cogging_Current_Limit", "UINT", "rw"),
    # states and calibration results
    (r"FSM_State|Motor_Calibrated|POS_Limit_Calibrated|POS_Limit_Calib_Error_Code"
     r"|Cogging_Calibrated|Factory_Calib_Valid|Limit_Calib_Running|Cogging_FSM_State", "USINT", "ro"),
    (r"Motor_Calib_Error_Code|Cogging_Calib_Error_Code|DRV_IC_Status|DRV_Status[12]"
     r"|Error_State_Report", "UDINT", "ro"),
    (r"Output_Deg_Range|Backlash_Deg", "UINT", "ro"),
    (r"Output_Speed_LPF|Output_Torque_LPF|Cogging_Max_Value|Cogging_Optimize_Ratio", "REAL", "ro"),
    (r"Postion_Up_Limit|Position_Down_Limit|Position_Zero_Offset", "DINT", "ro"),
    (r"PWM_CCR\d", "UINT", "ro"),
    # link statistics of the joint
    (r".*_Bit_Rate|.*_Per_Sec", "UDINT", "ro"),
    (r".*_Rate|.*_Freq", "REAL", "ro"),
    (r"RPDO_ID|TPDO_ID", "USINT", "rw"),
    # single-value objects
    (r"Error_Code", "UDINT", "ro"),
    (r"Control_Word", "UINT", "rw"),
    (r"Status_Word", "UINT", "ro"),
    (r"Modes_of_Operation", "SINT", "rw"),
    (r"Modes_of_Operation_Display", "SINT", "ro"),
    # written by the HMI's PDO feedback decoder by name, so writable
    (r"Position_Actual_Value", "DINT", "rw"),
    (r"Velocity_Actual_Value|Torque_Actual_Value", "DINT", "ro"),
    (r"Torque_Actual_Value_Percent", "REAL", "ro"),
    (r"Target_Torque|Target_Position|Target_Velocity", "DINT", "rw"),
]

STAT_CHOICES = [
    (r".*_Bit_Rate|.*_Per_Sec(_Joint\d)?|RSVD\d", "UDINT", "ro"),
    (r".*_Rate(_Joint\d)?|.*_Freq(_Joint\d)?", "REAL", "ro"),
]

MAIN_BOARD_CHOICES = [
    (r"Test_Index_.*", "UDINT", "rw"),
    (r"Handedness", "USINT", "ro"),
    (r"Host_Timeout_Counter", "UDINT", "ro"),
    (r"Host_Timeout_Config", "UDINT", "rw"),
    (r"Joints_Mask_Bitmap", "UDINT", "rw"),
    (r"Joints_.*_Bitmap", "UDINT", "ro"),
    (r"CSP_Sin_Level|RTS_Diagnostic_Control", "USINT", "rw"),
    (r"Firmware_Version|Firmware_Date|System_Version|System_Version_Date", "UDINT", "ro"),
    (r"SN_Part\d", "UDINT", "rw"),
    (r"WriteControl", "USINT", "wo"),
    (r"LastError", "USINT", "rw"),
    (r"System_Time", "UDINT", "ro"),
    (r"MCU_Temperature|DC_Input_Voltage", "REAL", "ro"),
    (r"SDO_Fast_Response|SDO_Auto_Request|RPDO_Direct_Distribution|TPDO_Actively_Report"
     r"|PDO_Enable", "USINT", "rw"),
    (r"Global_RPDO_ID|Global_TPDO_ID", "USINT", "rw"),
    (r"Joint_PDO_Cycle|Joint_RPDO_Trigger_Offset|Joint_TPDO_Trigger_Offset", "UDINT", "rw"),
]

# Start values of the simulated hand (DefaultData); every other entry is 0.
# Joint rows apply to every joint.
JOINT_DEFAULTS = {
    "DRV_Firmware_Version": 0x4C000406,   # 6.4.0-L
    "DRV_Firmware_Date": 0x0F0BE907,      # 2025-11-15: year high byte, low byte, month, day
    "DRV_Joint_Info": 1,
    "FSM_State": 1,                       # READY
    "Mode_Select": 2,                     # POS
    "Motor_Calibrated": 1,
    "POS_Limit_Calibrated": 1,
    "Cogging_Calibrated": 1,
    "Factory_Calib_Valid": 1,
    "Postion_Up_Limit": 1073741823,
    "Position_Down_Limit": -1073741824,
    "Output_Deg_Range": 900,
    "Backlash_Deg": 5,
    "BUS_Voltage": 24.0,
    "MCU_Temperature": 35.5,
    "Gear_Ratio": 100.0,
    "CSP_Buffer_Threshold": 4,
    "Derating_L1_Temperature": 80,
    "Derating_L2_Temperature": 95,
    "Derating_Recovery_Temperature": 70,
    "TL_Iq_Limit": 1500,
    "Openloop_Current_Limit": 500,
}
MAIN_BOARD_DEFAULTS = {
    "Handedness": 1,                      # left hand
    "Joints_Connection_Bitmap": 0x000FFFFF,
    "Joints_Mask_Bitmap": 0x000FFFFF,
    "Firmware_Version": 0x4C000201,       # 1.2.0-L
    "Firmware_Date": 0x0F0BE907,
    "System_Version": 0x00000201,         # 1.2.0
    "System_Version_Date": 0x0F0BE907,
    "DC_Input_Voltage": 24.0,
    "MCU_Temperature": 36.0,
    "LastError": 255,                     # no store yet
    "SDO_Auto_Request": 1,
    "Global_RPDO_ID": 1,
    "Global_TPDO_ID": 1,
    "Joint_PDO_Cycle": 10000,
    "Joint_TPDO_Trigger_Offset": 4000,
}


def read_rows(text, section):
    """The rows X(index, subindex, constant, "name") of a section, as
    (index, subindex, constant, name)."""
    m = re.search(r"// BEGIN %s\n(.*?)// END %s" % (section, section), text, re.S)
    if not m:
        raise SystemExit("%s: section %s not found" % (RULES, section))
    rows = re.findall(r'X\(\s*(0x[0-9A-Fa-f]+|\d+)\s*,\s*(\d+)\s*,\s*(\w+)\s*,\s*"([^"]+)"\s*\)', m.group(1))
    if not rows:
        raise SystemExit("%s: section %s has no rows" % (RULES, section))
    return [(int(i, 0), int(s), c, n) for i, s, c, n in rows]


def choose(table, name, where):
    for pattern, ftype, access in table:
        if re.fullmatch(pattern, name):
            return ftype, access
    raise SystemExit("no type choice for %s %s" % (where, name))


class Entry:
    __slots__ = ("const_name", "name", "index", "sub", "ftype", "access", "default")

    def __init__(self, const_name, name, index, sub, ftype, access, default):
        self.const_name, self.name, self.index, self.sub = const_name, name, index, sub
        self.ftype, self.access, self.default = ftype, access, default


def build_entries():
    text = RULES.read_text()
    joint_rows = read_rows(text, "joint_rows")
    link_rows = read_rows(text, "finger_link_rows")
    bus_rows = read_rows(text, "bus_rows")
    board_rows = read_rows(text, "main_board_rows")
    entries = []
    for f in range(1, 6):
        for j in range(1, 5):
            key = "F%dJ%d" % (f, j)
            base = JOINT_BASE + (f - 1) * FINGER_STRIDE + (j - 1) * JOINT_STRIDE
            for off, sub, suffix, name in joint_rows:
                ftype, access = choose(JOINT_CHOICES, suffix, "joint object")
                entries.append(Entry("%s_%s" % (key, suffix), "%s %s" % (key, name),
                                     base + off, sub, ftype, access, JOINT_DEFAULTS.get(suffix, 0)))
    for n in range(1, 6):
        for _, sub, const, name in link_rows:
            ftype, access = choose(STAT_CHOICES, const, "link statistic")
            entries.append(Entry("S_F%d_%s" % (n, const), "S-F%d %s" % (n, name),
                                 FINGER_LINK_BASE + n, sub, ftype, access, 0))
    for _, sub, const, name in bus_rows:
        ftype, access = choose(STAT_CHOICES, const, "bus statistic")
        entries.append(Entry("B_S_" + const, "B-S " + name, BUS_STAT_INDEX, sub,
                             ftype, access, 0))
    for index, sub, const, name in board_rows:
        ftype, access = choose(MAIN_BOARD_CHOICES, const, "main-board object")
        entries.append(Entry(const, name, index, sub, ftype, access,
                             MAIN_BOARD_DEFAULTS.get(const, 0)))
    entries.sort(key=lambda e: (e.index, e.sub))
    check(entries)
    return entries


def constant_name(name):
    out = "".join("_" if c in " -" else c for c in name
                  if c in " -_" or (c.isascii() and c.isalnum()))
    if not out:
        return "UNKNOWN_OBJECT"
    return "OBJ_" + out if out[0].isdigit() else out


def check(entries):
    names, consts, pairs = set(), set(), set()
    for e in entries:
        if constant_name(e.name) != e.const_name:
            raise SystemExit("name %r does not convert to %s" % (e.name, e.const_name))
        if "SubIndex" in e.name or e.ftype not in FILE_TYPES:
            raise SystemExit("bad entry %s" % e.name)
        for seen, item in ((names, e.name), (consts, e.const_name), (pairs, (e.index, e.sub))):
            if item in seen:
                raise SystemExit("duplicate %r" % (item,))
            seen.add(item)
    if len(entries) != 4062:
        raise SystemExit("expected 4062 entries, made %d" % len(entries))


def default_data(ftype, value):
    bits = FILE_TYPES[ftype][0]
    if ftype == "REAL":
        raw = struct.pack("<f", float(value))
    else:
        raw = (int(value) & ((1 << bits) - 1)).to_bytes(bits // 8, "little")
    return raw.hex().upper()


def render(entries):
    """The XML text: one structured data type and object per index with
    subindexes 1 and up, one plain object per subindex-0 entry."""
    by_index = {}
    for e in entries:
        by_index.setdefault(e.index, []).append(e)
    out = ['<?xml version="1.0" encoding="UTF-8"?>',
           "<!-- Device description of the Kelo Hand. Written by tools/gen_kelo_hand_xml.py;"
           " do not edit by hand. -->",
           "<EtherCATInfo>",
           "  <Vendor>",
           "    <Id>#x00000000</Id>",
           "    <Name>Kelo</Name>",
           "  </Vendor>",
           "  <Descriptions>",
           "    <Devices>",
           "      <Device>",
           "        <Type>Kelo Hand</Type>",
           "        <Name>Kelo Hand</Name>",
           "        <Profile>",
           "          <Dictionary>",
           "            <DataTypes>"]
    for ftype, (bits, _) in FILE_TYPES.items():
        out += ["              <DataType>",
                "                <Name>%s</Name>" % ftype,
                "                <BitSize>%d</BitSize>" % bits,
                "              </DataType>"]
    structured = {i: es for i, es in by_index.items() if es[0].sub != 0}
    for index, es in by_index.items():
        if len(es) > 1 and es[0].sub == 0:
            raise SystemExit("index %04X mixes subindex 0 with others" % index)
    for index, es in sorted(structured.items()):
        offs, items = 16, []
        items.append(("0", "SubIndex 000", "USINT", 8, 0, "ro", "%02X" % es[-1].sub))
        for e in es:
            bits = FILE_TYPES[e.ftype][0]
            items.append((str(e.sub), e.name, e.ftype, bits, offs, e.access,
                          default_data(e.ftype, e.default)))
            offs += bits
        out += ["              <DataType>",
                "                <Name>DT%04X</Name>" % index,
                "                <BitSize>%d</BitSize>" % offs]
        for sub, name, ftype, bits, boffs, access, data in items:
            out.append("                <SubItem><SubIdx>%s</SubIdx><Name>%s</Name><Type>%s</Type>"
                       "<BitSize>%d</BitSize><BitOffs>%d</BitOffs><DefaultData>%s</DefaultData>"
                       "<Flags><Access>%s</Access></Flags></SubItem>"
                       % (sub, name, ftype, bits, boffs, data, access))
        out.append("              </DataType>")
    out += ["            </DataTypes>",
            "            <Objects>"]
    for index, es in sorted(by_index.items()):
        if index in structured:
            out += ["              <Object>",
                    "                <Index>#x%04X</Index>" % index,
                    "                <Name>%s</Name>" % group_name(es),
                    "                <Type>DT%04X</Type>" % index,
                    "                <BitSize>%d</BitSize>" % (16 + sum(FILE_TYPES[e.ftype][0] for e in es)),
                    "              </Object>"]
        else:
            e = es[0]
            out += ["              <Object>",
                    "                <Index>#x%04X</Index>" % index,
                    "                <Name>%s</Name>" % e.name,
                    "                <Type>%s</Type>" % e.ftype,
                    "                <BitSize>%d</BitSize>" % FILE_TYPES[e.ftype][0],
                    "                <Info>",
                    "                  <DefaultData>%s</DefaultData>" % default_data(e.ftype, e.default),
                    "                </Info>",
                    "                <Flags>",
                    "                  <Access>%s</Access>" % e.access,
                    "                </Flags>",
                    "              </Object>"]
    out += ["            </Objects>",
            "          </Dictionary>",
            "        </Profile>",
            "      </Device>",
            "    </Devices>",
            "  </Descriptions>",
            "</EtherCATInfo>",
            ""]
    return "\n".join(out)


def group_name(es):
    """A name for a structured object: its index as the firmware lists it."""
    return "Object %04X" % es[0].index


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--output", type=Path, default=DEFAULT_OUTPUT)
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--list", action="store_true")
    args = ap.parse_args()
    entries = build_entries()
    if args.list:
        for e in entries:
            # Objects (subindex 0) are loaded with access "rw" whatever the file says.
            access = "rw" if e.sub == 0 else e.access
            print("%s\t%d\t%d\t%s\t%s" % (e.name, e.index, e.sub, FILE_TYPES[e.ftype][1], access))
        return 0
    text = render(entries)
    if args.check:
        try:
            current = args.output.read_text(encoding="utf-8")
        except OSError as exc:
            print("cannot read %s: %s" % (args.output, exc), file=sys.stderr)
            return 1
        if current != text:
            print("%s is out of date; run %s" % (args.output, Path(__file__).name), file=sys.stderr)
            return 1
        return 0
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_text(text, encoding="utf-8")
    print("wrote %s: %d entries" % (args.output, len(entries)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
