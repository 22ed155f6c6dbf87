// The fault soak's report (soak_report.h).
#include "soak_report.h"

#include <algorithm>
#include <cinttypes>
#include <map>
#include <set>

namespace soak {

namespace {

// Indexed by the numeric value of Outcome, here and in the printed tables, so the order must
// follow the enum.
constexpr std::array<const char*, OUTCOMES> OUTCOME_NAMES{"right",
                                                          "late",
                                                          "wrong, the bytes could tell",
                                                          "wrong, damage no check sees (no CRC)",
                                                          "failed to the client",
                                                          "not delivered, answer faulted",
                                                          "lost",
                                                          "delivered twice",
                                                          "stray (never sent by the hand)",
                                                          "stray, damage no check sees (no CRC)"};

// At most max bytes are written, with an ellipsis when more were there: 0x0A, 0xFF gives "0a ff".
// The buffer fits a space, two digits and the terminator.
std::string hex(const std::vector<std::uint8_t>& b, std::size_t max = 24) {
    std::string s;
    char x[4];
    for (std::size_t i = 0; i < b.size() && i < max; ++i) {
        std::snprintf(x, sizeof x, i ? " %02x" : "%02x", b[i]);
        s += x;
    }
    if (b.size() > max) s += " ...";
    return s;
}

// Keeps the fraction; the examples cut it off by casting to long.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The key carries the link id in bits 32 to 39 and the tag in its low byte. The value is padded to
// two digits for each byte of the entry, so 5 in a two-byte entry reads 0005.
std::string entry_text(const Table_Entry& e, Sdo_Key key) {
    char t[96];
    std::snprintf(t, sizeof t, "read 0x%04X/%u (link %u, tag %u, value %0*" PRIx64 ")", e.index, e.subindex,
                  static_cast<unsigned>(key >> 32 & 0xFF), static_cast<unsigned>(key & 0xFF),
                  static_cast<int>(2 * e.size()), e.value);
    return t;
}

}  // namespace

const char* name_of(Outcome outcome) { return OUTCOME_NAMES[static_cast<std::size_t>(outcome)]; }

// All the classifying is done here, and print() only formats the tallies and groups. The start
// must be found first, because the examples of classify_reads() give their times from it. A ledger
// appends its reads as they are sent, so its front is its earliest; clients without reads are
// passed over.
Soak_Report::Soak_Report(const Soak_Results& results) : r_(results) {
    start_ = Clock::time_point::max();
    for (const Read_Ledger* client : r_.clients)
        if (!client->reads().empty()) start_ = std::min(start_, client->reads().front().sent);
    classify_reads();
    if (r_.tpdo != nullptr) classify_tpdo();
}

// Walks back from the answer just before seq, so the nearest fault wins, and a burst before an
// otherwise whole answer counts as one. The second bound keeps the number looked up at 1 or more:
// for seq 3 it tries 2, then 1.
std::optional<Answer_Record> Soak_Report::fault_before(std::uint64_t seq) const {
    // A fault in one of the answers just before can take this one with it
    // (the bytes of a frame cut short, a false start that holds the line).
    for (std::uint64_t back = 1; back <= FAULT_LOOKBACK && back < seq; ++back) {
        const auto r = r_.faults->record(seq - back);
        if (r && (r->fault != Fault_Kind::NONE || r->burst)) return r;
    }
    return std::nullopt;
}

// Gives the fault and its distance, such as ", 2 before" for answers 118 and 120. note() cuts this
// text at its first comma, so the distance must stay behind one.
std::string Soak_Report::cause_before(std::uint64_t seq, const std::optional<Answer_Record>& before) const {
    if (!before) return "none in the " + std::to_string(FAULT_LOOKBACK) + " answers before";
    return cause(before) + ", " + std::to_string(seq - before->seq) + " before";
}

// These texts are also grouping keys: note() tests how they begin and print() searches them for
// "no check can see". A change of wording here has to be made there too.
std::string Soak_Report::cause(const std::optional<Answer_Record>& own) const {
    if (!own) return "-";
    if (own->fault == Fault_Kind::NONE && own->burst)
        return std::string("burst before it") + (own->kind == simhand::ANSWER_TPDO ? " (TPDO)" : " (NRT)");
    return own->label() + (own->unseen ? ", no check can see it" : "") + (own->burst ? " after a burst" : "");
}

// Files one item under its kind, outcome and causes. The strings are the key, so anything that
// varies from item to item belongs in the example, not in own.
void Soak_Report::note(const std::string& what, Outcome outcome, const std::string& own, const std::string& before,
                       const std::string& example) {
    // The nearest fault before matters where the item's own answer went out
    // whole; items whose own answer was faulted are grouped by that fault.
    const bool own_whole = own.rfind("none", 0) == 0 || own == "-" || own.rfind("never", 0) == 0;
    // Cutting at the comma drops the distance, so that the same fault 2 or 5 answers before lands
    // in one group. A remark that no check can see the fault goes with it.
    std::string before_fault = before;
    if (const std::size_t comma = before_fault.find(", "); comma != std::string::npos) before_fault.resize(comma);
    Group& g = groups_[{what, static_cast<int>(outcome), own, own_whole ? before_fault : std::string()}];
    ++g.count;
    // The count covers all items of the group, but at most eight examples are kept, which bounds
    // the memory of a long soak.
    if (g.examples.size() < 8) g.examples.push_back(example);
}

// Gives each read one outcome from its fate in the ledger and from what the hand did with its
// answer, then tallies the clients' strays on top. The outcomes can therefore add up to more than
// the reads sent.
void Soak_Report::classify_reads() {
    const Answer_Faults& f = *r_.faults;
    for (const Read_Ledger* client : r_.clients) {
        for (const Read_Record& read : client->reads()) {
            ++reads_.sent;
            // A ledger's tag is one byte and wraps, so a key comes back during a soak; the sending
            // time goes along to tell its uses apart. An empty result is reported as a read that
            // never reached the hand.
            const auto carrier = f.carrier(read.key, read.sent);
            Outcome o = Outcome::RIGHT;
            switch (read.fate) {
                case Read_Fate::RIGHT: {
                    // Exactly the limit is still in time; lateness begins above it.
                    o = read.answered - read.sent > r_.late ? Outcome::LATE : Outcome::RIGHT;
                    // Its own answer refused, it was answered by damage no
                    // check sees in another (a tag flipped into its key): its
                    // own answer's share, and that datagram a stray.
                    const auto by = f.carrier_until(read.key, read.answered);
                    // Four things must hold: another answer was the last to carry this key, its
                    // damage was invisible to the checks, the read's own answer was damaged, and
                    // that damage was visible. Otherwise the right value is credited to the read's
                    // own answer.
                    if (carrier && by && by->seq != carrier->seq && by->unseen && damages(carrier->fault) &&
                        !carrier->unseen) {
                        o = Outcome::FAULTED;
                        // One read makes two tallies here: this stray, and FAULTED when the switch
                        // is done. print() leaves out visible FAULTED groups, so this note is what
                        // shows the case in the list of causes.
                        ++reads_.by[static_cast<std::size_t>(Outcome::STRAY_UNSEEN)];
                        note("SDO reads", Outcome::STRAY_UNSEEN, cause(by), "-",
                             entry_text(*read.entry, read.key) +
                                 ": answered again, its own answer refused\n        by " + by->what());
                    }
                    break;
                }
                case Read_Fate::WRONG:
                    // Only invisible damage to its own answer excuses a wrong value. A wrong read
                    // with no answer on record counts as one the bytes could tell.
                    o = carrier && carrier->unseen ? Outcome::WRONG_UNSEEN : Outcome::WRONG_TOLD;
                    break;
                // An error answer goes down as failed whatever was done to the hand's answer; the
                // fault still shows in the cause.
                case Read_Fate::FAILED: o = Outcome::FAILED; break;
                case Read_Fate::AWAITED:
                    // A flip no check sees can still take an answer away (its
                    // tag or link id changed): its fault's share too.
                    o = carrier && (damages(carrier->fault) || carrier->fault == Fault_Kind::WITHHOLD)
                            ? Outcome::FAULTED
                            : Outcome::LOST;
                    break;
            }
            ++reads_.by[static_cast<std::size_t>(o)];
            // Right with its own answer damaged so that the checks see it:
            // the hub took a frame the counters expect it to refuse.
            if (o == Outcome::RIGHT && !(carrier && damages(carrier->fault) && !carrier->unseen)) continue;
            // With an answer on record the search goes back by sequence number. Without one there
            // is no number to start from, so the last fault before the sending time is used.
            std::optional<Answer_Record> before;
            if (carrier)
                before = fault_before(carrier->seq);
            else
                before = f.last_fault_before(read.sent);
            // A late answer is held up by what the line did while it was awaited.
            if (o == Outcome::LATE) {
                // For a read sent at 100 ms and answered at 180 ms, a fault at 150 ms replaces the
                // earlier finding, and one at 90 ms does not. Its own answer's fault is passed
                // over, since the cause text names that already.
                const auto during = f.last_fault_before(read.answered);
                if (during && during->at >= read.sent && (!carrier || during->seq != carrier->seq)) before = during;
            }
            std::string example = entry_text(*read.entry, read.key);
            example += " sent at " + std::to_string(static_cast<long>(ms(read.sent - start_))) + " ms";
            if (read.fate == Read_Fate::RIGHT) {
                example +=
                    ": answered after " + std::to_string(static_cast<long>(ms(read.answered - read.sent))) + " ms";
                // The hand's time beside the client's shows on which side the wait arose: 12 ms of
                // 40 means the other 28 came after the hand had answered.
                if (carrier)
                    example += " (the hand's answer went out after " +
                               std::to_string(static_cast<long>(ms(carrier->at - read.sent))) + " ms)";
            } else if (read.fate == Read_Fate::AWAITED)
                example += ": never answered";
            else
                example += ": got " + hex(read.got);
            example += carrier ? "\n        its answer: " + carrier->what() : "\n        never reached the hand";
            if (before) example += "\n        the fault before: " + before->what();
            note("SDO reads", o, carrier ? cause(carrier) : "never reached the hand",
                 carrier ? cause_before(carrier->seq, before) : "the last fault before it: " + cause(before), example);
        }
        for (const Stray& s : client->strays()) {
            std::optional<Answer_Record> own;
            // The key is trusted only for a duplicate, which the ledger has matched to a read; the
            // latest answer with that key up to the arrival is then looked up. Other strays, and
            // duplicates with no such answer, fall back on the last fault before they came.
            if (s.duplicate && s.bytes.size() >= 6) own = f.carrier_until(sdo_key_of(s.bytes.data()), s.at);
            if (!own) own = f.last_fault_before(s.at);
            // A "copy" whose key an unseen flip made (another read's answer
            // with its tag changed) is a stray no check sees.
            const Outcome o = own && own->unseen ? Outcome::STRAY_UNSEEN
                              : s.duplicate      ? Outcome::DUPLICATE
                                                 : Outcome::STRAY;
            ++reads_.by[static_cast<std::size_t>(o)];
            const auto before = own ? fault_before(own->seq) : std::nullopt;
            std::string example = "datagram " + hex(s.bytes);
            if (s.duplicate) {
                // The index is meaningful for duplicates alone; in other strays it is just the
                // default 0.
                const Read_Record& read = client->reads()[s.read];
                example += ": read sent at " + std::to_string(static_cast<long>(ms(read.sent - start_))) +
                           " ms, answered after " + std::to_string(static_cast<long>(ms(read.answered - read.sent))) +
                           " ms, again after " + std::to_string(static_cast<long>(ms(s.at - read.sent))) + " ms";
            }
            if (own)
                example += "\n        " + std::string(s.duplicate ? "its answer: " : "the last fault before it: ") +
                           own->what();
            if (before) example += "\n        the fault before: " + before->what();
            note("SDO reads", o, cause(own), own ? cause_before(own->seq, before) : "-", example);
        }
    }
}

// Works in two passes: the datagrams delivered are matched to the hand's answers by counter, then
// each answer is judged by what the first pass found for it.
void Soak_Report::classify_tpdo() {
    const Answer_Faults& f = *r_.faults;
    // The counter in a datagram serves as an index into this list, so the list must stay in
    // counter order with no gaps.
    const std::vector<Answer_Record> answers = f.tpdo_answers();
    std::vector<unsigned> right(answers.size(), 0);
    std::vector<Clock::time_point> first(answers.size());
    std::set<std::uint32_t> named_by_wrong;
    for (const Tpdo_Delivery& d : r_.tpdo->deliveries()) {
        const bool known = d.counter && *d.counter < answers.size();
        if (d.right && known) {
            // Only the first right copy sets the arrival time, so later copies cannot make an
            // answer late. Two right datagrams with counter 7 leave right[7] at 2 and first[7] at
            // the earlier one.
            if (right[*d.counter]++ == 0) first[*d.counter] = d.at;
            continue;
        }
        std::optional<Answer_Record> own = known ? std::optional<Answer_Record>(answers[*d.counter]) : std::nullopt;
        // When the answer named went out whole, or no answer could be named, the damage must have
        // come from elsewhere on the line, so the last fault before the arrival stands in.
        if (!own || (own->fault == Fault_Kind::NONE && !own->burst)) own = f.last_fault_before(d.at);
        // Remembers that this answer did arrive in some form, so that the second pass does not
        // count it as lost as well.
        if (known) named_by_wrong.insert(*d.counter);
        // A datagram that is right but names no known answer is a stray; one that is not right is
        // wrong. Invisible damage goes before both.
        const Outcome o = own && own->unseen ? Outcome::WRONG_UNSEEN : d.right ? Outcome::STRAY : Outcome::WRONG_TOLD;
        ++tpdo_.by[static_cast<std::size_t>(o)];
        const auto before = own ? fault_before(own->seq) : std::nullopt;
        std::string example = "datagram of " + std::to_string(d.bytes.size()) + " bytes " + hex(d.bytes, 16);
        if (own) example += "\n        its answer: " + own->what();
        if (before) example += "\n        the fault before: " + before->what();
        note("TPDO datagrams", o, cause(own), own ? cause_before(own->seq, before) : "-", example);
    }
    for (std::size_t c = 0; c < answers.size(); ++c) {
        const Answer_Record& a = answers[c];
        ++tpdo_.sent;
        Outcome o = Outcome::RIGHT;
        if (right[c] == 0) {
            // Its outcome was tallied with the wrong datagram, so only sent counts it here. An
            // answer that also came right does not get this far and keeps its own outcome.
            if (named_by_wrong.count(static_cast<std::uint32_t>(c)) != 0) continue;  // counted as wrong
            o = damages(a.fault) || a.fault == Fault_Kind::WITHHOLD ? Outcome::FAULTED : Outcome::LOST;
        } else if (first[c] - a.at > r_.late) {
            o = Outcome::LATE;
        }
        ++tpdo_.by[static_cast<std::size_t>(o)];
        // The extra copies are tallied beside the answer's own outcome: three right copies add two
        // duplicates and still one right or late.
        if (right[c] > 1) tpdo_.by[static_cast<std::size_t>(Outcome::DUPLICATE)] += right[c] - 1;
        if (right[c] > 1)
            note("TPDO datagrams", Outcome::DUPLICATE, cause(a), cause_before(a.seq, fault_before(a.seq)),
                 "counter " + std::to_string(c) + " delivered " + std::to_string(right[c]) +
                     " times\n        its answer: " + a.what());
        if (o == Outcome::RIGHT) continue;
        const auto before = fault_before(a.seq);
        std::string example = "counter " + std::to_string(c);
        if (o == Outcome::LATE)
            example +=
                ": delivered " + std::to_string(static_cast<long>(ms(first[c] - a.at))) + " ms after it was sent";
        example += "\n        its answer: " + a.what();
        if (before) example += "\n        the fault before: " + before->what();
        note("TPDO datagrams", o, cause(a), cause_before(a.seq, before), example);
    }
}

// Prints the outcomes, the faults injected, the hub's counters against what those faults should
// have caused, and last the groups of causes. The examples argument limits those shown per group;
// above eight it changes nothing, as note() keeps no more.
void Soak_Report::print(std::FILE* out, std::size_t examples) const {
    const Fault_Counts fc = r_.faults->counts();
    const auto row = [out](const char* what, std::uint64_t n, std::uint64_t of) {
        std::fprintf(out, "  %-44s %10" PRIu64, what, n);
        // The share is left off when there is nothing to divide by or nothing to show; 5 of 20000
        // gives 0.0250 %.
        if (of != 0 && n != 0)
            std::fprintf(out, "  (%.4f %%)", 100.0 * static_cast<double>(n) / static_cast<double>(of));
        std::fprintf(out, "\n");
    };
    const auto outcomes = [&](const char* title, const Read_Totals& t, const char* sent) {
        std::fprintf(out, "%s\n", title);
        row(sent, t.sent, 0);
        // Shares are of the items sent, also for duplicates and strays, which come on top of them.
        for (std::size_t i = 0; i < OUTCOMES; ++i) row(OUTCOME_NAMES[i], t.by[i], t.sent);
    };
    outcomes("SDO reads", reads_, "sent");
    if (r_.tpdo != nullptr) outcomes("TPDO answers of the hand", tpdo_, "answers");

    std::fprintf(out, "Faults injected (TPDO / NRT answers)\n");
    // In these pairs index 0 is the TPDO answers and index 1 the NRT answers, here and in all that
    // follows.
    std::fprintf(out, "  %-44s %10" PRIu64 " / %" PRIu64 "\n", "answers", fc.answers[0], fc.answers[1]);
    // By kind of answer (TPDO, NRT): withheld, second copies, and damaged so
    // that the checks can see it (every damage but the flips no check sees).
    std::array<std::uint64_t, 2> withheld{}, copies{}, told{};
    for (std::size_t k = 0; k < 2; ++k) {
        withheld[k] = fc.faults[static_cast<std::size_t>(Fault_Kind::WITHHOLD)][k];
        copies[k] = fc.faults[static_cast<std::size_t>(Fault_Kind::DUPLICATE)][k];
        // Starts at 1 to leave out the kind that stands for no fault.
        for (std::size_t kind = 1; kind < FAULT_KINDS; ++kind)
            if (damages(static_cast<Fault_Kind>(kind))) told[k] += fc.faults[kind][k];
        // Ten damaged answers of which three pass all checks leave seven the hub should refuse.
        // The numbers are unsigned, so the unseen flips must be among the damage summed above.
        told[k] -= fc.unseen[k];
    }
    // The kinds of "all", and any other that was chosen.
    for (std::size_t kind = 1; kind < FAULT_KINDS; ++kind) {
        const auto k = static_cast<Fault_Kind>(kind);
        const auto& n = fc.faults[kind];
        // A kind from the "all" set is printed even at zero, which shows that it never struck;
        // another appears only once it has.
        if (std::find(ALL_FAULTS.begin(), ALL_FAULTS.end(), k) == ALL_FAULTS.end() && n[0] + n[1] == 0) continue;
        std::fprintf(out, "  %-44s %10" PRIu64 " / %" PRIu64 "\n", name_of(k), n[0], n[1]);
    }
    std::fprintf(out, "  %-44s %10" PRIu64 " / %" PRIu64 "\n", "  of the damage: no check sees it (no CRC)",
                 fc.unseen[0], fc.unseen[1]);
    std::fprintf(out, "  %-44s %10" PRIu64 "\n", "noise bursts between frames", fc.bursts);

    // What each counter should be by what the hand did. A frame that passes
    // the checks is an ok frame and its kind's answer taken, a second copy
    // too (it is then counted as answering nothing); every request whose
    // answer the hand withheld or damaged so that the checks see it counts
    // once in rx_timeouts, and so does every second copy; a delayed answer
    // counts nothing (it is paired when it comes, its wait having held the
    // line for its bound only).
    const Hub_Totals& h = r_.hub;
    // The answers of one kind that should pass the checks: 1000 sent, 20 withheld, 30 visibly
    // damaged and 5 copied give 955.
    const auto taken = [&](std::size_t k) { return fc.answers[k] - withheld[k] - told[k] + copies[k]; };
    std::fprintf(out, "Hub counters (the sum of %u published seconds of diag -rts) against what the hand did\n",
                 h.seconds);
    std::fprintf(out, "  %-34s %10s %10s\n", "", "hub", "expected");
    // Puts the hub's figure beside the expected one and marks a difference with its sign: 1003
    // against 1000 prints "<<< +3". The how text spells out the sum, so it must list the same
    // terms as the expected value.
    const auto exact = [out](const char* what, double hub, std::uint64_t expected, const std::string& how) {
        const double diff = hub - static_cast<double>(expected);
        std::fprintf(out, "  %-34s %10.0f %10" PRIu64 "   %s", what, hub, expected, how.c_str());
        if (diff != 0) std::fprintf(out, "   <<< %+.0f", diff);
        std::fprintf(out, "\n");
    };
    const auto text = [](std::initializer_list<std::pair<const char*, std::uint64_t>> parts) {
        std::string s;
        for (const auto& [what, n] : parts) {
            if (!s.empty()) s += ' ';
            s += what;
            s += ' ';
            s += std::to_string(n);
        }
        return s;
    };
    // Shown in the line below for information, and not part of its sum.
    const std::uint64_t delayed = fc.faults[static_cast<std::size_t>(Fault_Kind::DELAY)][0] +
                                  fc.faults[static_cast<std::size_t>(Fault_Kind::DELAY)][1];
    // 30 withheld, 5 copies and 30 visibly damaged make 65 expected time-outs. The text's last
    // part opens a bracket, which the string added after it closes.
    exact("rx time-outs", h.rx_timeouts, withheld[0] + withheld[1] + copies[0] + copies[1] + told[0] + told[1],
          text({{"withheld", withheld[0] + withheld[1]},
                {"+ second copies", copies[0] + copies[1]},
                {"+ damaged", told[0] + told[1]},
                {"(delayed, none:", delayed}}) +
              ")");
    exact("ok frames", h.ok, taken(0) + taken(1),
          text({{"answers", fc.answers[0] + fc.answers[1]},
                {"- withheld", withheld[0] + withheld[1]},
                {"- damaged", told[0] + told[1]},
                {"+ second copies", copies[0] + copies[1]}}));
    // Made from the published ratios, which a second of more answers than
    // requests caps at 1 and which round: near, not exact.
    const auto near = [out](const char* what, double hub, std::uint64_t expected, const std::string& how) {
        std::fprintf(out, "  %-34s %10.0f %10" PRIu64 "   %s (near: from ratios capped at 1)\n", what, hub, expected,
                     how.c_str());
    };
    near("TPDO answers taken", h.tpdo_answers, taken(0),
         text({{"answers", fc.answers[0]},
               {"- withheld", withheld[0]},
               {"- damaged", told[0]},
               {"+ copies", copies[0]}}));
    near("NRT answers taken", h.nrt_answers, taken(1),
         text({{"answers", fc.answers[1]},
               {"- withheld", withheld[1]},
               {"- damaged", told[1]},
               {"+ copies", copies[1]}}));
    // A write cut short is the hub's and never the hand's: then the hub's are
    // at least the hand's.
    const auto sent = [&](const char* what, double hub, std::uint64_t hand, const std::string& how) {
        // The allowance works one way: with writes cut, 1005 at the hub against 1000 at the hand
        // reads as 5 cut short, but fewer at the hub than at the hand is still marked as a
        // difference.
        if (!r_.writes_cut || hub < static_cast<double>(hand)) return exact(what, hub, hand, how);
        std::fprintf(out, "  %-34s %10.0f %10" PRIu64 "   %s; %.0f more cut short (at least)\n", what, hub, hand,
                     how.c_str(), hub - static_cast<double>(hand));
    };
    sent("TPDO requests", h.tpdo, r_.hand.tpdo_requests, "the hand saw them");
    sent("NRT frames", h.nrt, r_.hand.nrt_frames,
         "the hand saw them (" + std::to_string(r_.hand.sdo_requests) + " SDO requests; " +
             std::to_string(r_.hand.bad_frames + r_.hand.crc_errors) + " frames refused)");
    exact("mailbox: requests taken", static_cast<double>(r_.mailbox.accepted), reads_.sent, "the clients sent them");
    // Answers dropped at the clients' sockets had been sent by the mailbox, so they are added to
    // those received before comparing.
    exact("mailbox: answers sent", static_cast<double>(r_.mailbox.answered),
          r_.mailbox.received + r_.mailbox.answers_dropped,
          text({{"the clients took", r_.mailbox.received}, {"+ their sockets dropped", r_.mailbox.answers_dropped}}));
    if (r_.tpdo != nullptr) {
        // taken() includes the second copies, but a copy answers no request and makes no datagram,
        // so they come off again: 955 taken with 5 copies leaves 950.
        exact("channel: TPDO datagrams sent", static_cast<double>(r_.mailbox.tpdo_sent), taken(0) - copies[0],
              "TPDO answers taken - copies");
        // Drops at the soak's own socket are put back on the received side, so that a difference
        // points to a loss elsewhere.
        exact("  of them received", static_cast<double>(r_.tpdo->deliveries().size() + r_.mailbox.tpdo_dropped),
              r_.mailbox.tpdo_sent,
              "sent (" + std::to_string(r_.mailbox.tpdo_dropped) + " of them dropped by the soak's own socket)");
    }
    // Printed without a difference mark because noise can add errors that no damaged answer
    // accounts for.
    std::fprintf(out, "  %-34s %10.0f %10" PRIu64 "   %s\n", "frame errors + rx errors",
                 h.header + h.source_id + h.destination_id + h.length + h.crc + h.payload + h.rx_errors,
                 told[0] + told[1], "about one per damaged answer, and one per false frame start in noise");
    std::fprintf(out, "  %-34s %10.0f / %.0f / %.0f / %.0f / %.0f / %.0f; rx errors %.0f\n",
                 "  header/source/destination/length/crc/payload", h.header, h.source_id, h.destination_id, h.length,
                 h.crc, h.payload, h.rx_errors);
    // Taken from the hub's latest reply rather than summed over the seconds, and compared with
    // nothing.
    std::fprintf(out, "  %-34s %10" PRIu64 " / %" PRIu64 "\n", "SDO queue drops (to / from the hand)", h.tx_dropped,
                 h.rx_dropped);

    std::fprintf(
        out,
        "Wrong, lost, late and extra items by cause (the fault on their own answer; where it went out whole, the\n"
        "nearest fault in the %u answers before it), and reads right whose own answer the checks should refuse\n",
        static_cast<unsigned>(FAULT_LOOKBACK));
    for (const auto& [key, g] : groups_) {
        const auto& [what, outcome, own, before] = key;
        // Those lost with their own answer are the faults' share, counted
        // above; unless no check could see the damage: then the hub refused
        // what it should have taken.
        if (outcome == static_cast<int>(Outcome::FAULTED) && own.find("no check can see") == std::string::npos)
            continue;
        // The fault before is empty where note() grouped by the item's own fault, and its label is
        // then left out too.
        std::fprintf(out, "  %s %s: %" PRIu64 " -- own answer: %s%s%s\n", what.c_str(),
                     OUTCOME_NAMES[static_cast<std::size_t>(outcome)], g.count, own.c_str(),
                     before.empty() ? "" : "; the fault before it: ", before.c_str());
        for (std::size_t i = 0; i < g.examples.size() && i < examples; ++i)
            std::fprintf(out, "      e.g. %s\n", g.examples[i].c_str());
    }
}

}  // namespace soak
