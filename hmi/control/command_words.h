// The words the controllers put into a hub command line: names and
// addresses checked before they are sent, numbers written as the hub reads
// them. Every controller that builds a command uses these; they depend on
// no controller.
#pragma once

#include <string>

// Names that go into a hub command line: refused (std::invalid_argument)
// when empty, holding white space or control characters, or beginning with
// "-", since they would change the command the hub runs.
void check_command_word(const std::string& what, const std::string& word);
// A dotted IPv4 address text, refused otherwise.
void check_ipv4_word(const std::string& what, const std::string& word);
// A frequency as the command line writes it: whole numbers without a
// fraction, others in their shortest form; refused (std::invalid_argument)
// when not finite.
std::string number_word(double v);
