/*
 * Turns event scripts and -e arguments into a list of Event values for the simulator to run in
 * order. Both entry points go through Parse, which cuts the text into lines, statements and words,
 * then checks each statement against the kEventForms table or hands it to ParseExpect. The same
 * table feeds the error messages and EventsHelp, so a new row is parsed and documented together.
 * The first problem throws ScriptError, and no partial list is returned.
 */
#include "events.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "sim/base/names.h"

namespace boardsim {
namespace {

// One row of the event table. Only the first count entries of max have a meaning. The count cannot
// exceed 3, because max here and the args array in Parse hold three places.
struct EventForm {
  const char* word;
  EventKind kind;
  const char* arguments; // for help and messages
  unsigned count;        // number of numeric arguments
  uint64_t max[3];       // each argument's largest value
  const char* help;
};

// The arguments text of a row must hold as many space-separated words as its count, because Parse
// fetches the names by position with at(), which throws past the end. Event words must be unique,
// since the lookup keeps the last match. A row called expect would not be reached: Parse tests
// that word first.
constexpr EventForm kEventForms[] = {
    {"sleep", EventKind::kSleep, "<type>", 1, {0xFFFFFFFF}, "PrepareForSleep(type) in an SMI"},
    {"policy", EventKind::kPolicy, "", 0, {}, "ApplyPowerPolicy in an SMI"},
    {"restore", EventKind::kRestore, "", 0, {}, "the card reader's Restore in an SMI"},
    {"battery", EventKind::kBattery, "<type>", 1, {0xFFFFFFFF}, "QueryBatteryMatch(type)"},
    {"device-flag", EventKind::kDeviceFlag, "", 0, {}, "read DEVICE_FLAG_PROTOCOL's byte"},
    {"resume",
     EventKind::kResume,
     "",
     0,
     {},
     "power back after S3: the card reader and RCBA registers at power-on values, the S3 "
     "boot script replayed"},
    {"s3",
     EventKind::kS3,
     "",
     0,
     {},
     "a whole S3 cycle: PrepareForSleep(3), power loss, boot-script replay, Restore and "
     "ApplyPowerPolicy, then every register that differs from before the suspend"},
    {"lan-pme",
     EventKind::kLanPme,
     "on|off",
     1,
     {1},
     "the OS's LAN driver sets or clears PME_En in the controller's PMCSR"},
    {"lan-wake",
     EventKind::kLanWake,
     "",
     0,
     {},
     "the LAN controller sees a wake event (PME status set)"},
    {"setup",
     EventKind::kSetup,
     "<offset> <value>",
     2,
     {0xFFFF, 0xFF},
     "a \"Setup\" byte changes (the setup menu)"},
    {"board-data",
     EventKind::kBoardData,
     "<area> <offset> <value>",
     3,
     {2, 0x3FF, 0xFF},
     "byte offset of board data area 0, 1 or 2 takes value"},
    {"advance",
     EventKind::kAdvance,
     "<microseconds>",
     1,
     {3'600'000'000ull},
     "virtual time passes"},
};

} // namespace

namespace {

// "<offset> <value>" gives offset, value; "on|off" gives pme.
std::vector<std::string> ArgumentNames(const EventForm& form) {
  std::vector<std::string> names;
  std::istringstream words(form.arguments);
  for (std::string w; words >> w;) {
    // Strips the angle brackets: "<offset>" has eight characters, so substr(1, 6) gives "offset".
    names.push_back(w.front() == '<' ? w.substr(1, w.size() - 2) : std::string("pme"));
  }
  return names;
}

// Joins the words of the half-open range [first, last) with single spaces, so the spacing of the
// script is not preserved.
std::string Joined(const std::vector<std::string>& words, size_t first, size_t last) {
  std::string text;
  for (size_t i = first; i < last; ++i) {
    text += (text.empty() ? "" : " ") + words[i];
  }
  return text;
}

// "expect ..." as its words; fail throws the script's error.
template <class Fail>
Event ParseExpect(const std::vector<std::string>& words, const Fail& fail) {
  // fail must not return. The code after each call relies on the condition just ruled out; op, for
  // example, is dereferenced without another test.
  Event e{EventKind::kExpect, Joined(words, 0, words.size()), "expect", {}};
  Expectation& x = e.expect;
  // This form has no comparison, so it is recognised before the search for one. With a different
  // number of words it falls through to the general checks.
  if (words.size() == 3 && words[1] == "dispatched") {
    x.kind = Expectation::Kind::kDispatched;
    x.subject = words[2];
    return e;
  }
  const auto op = std::find_if(words.begin(), words.end(),
                               [](const std::string& w) { return w == "==" || w == "!="; });
  // The first operator splits the statement, and what follows it is the value, even if that has
  // several words. When no operator exists, at equals words.size(). Passing this check also proves
  // that words[1] exists.
  const size_t at = static_cast<size_t>(op - words.begin());
  if (op == words.end() || at + 1 >= words.size()) {
    fail("expect takes DEVICE REGISTER[.FIELD] == VALUE, dispatched MODULE, or result EVENT == "
         "VALUE (or != for ==)");
  }
  x.equal = *op == "==";
  // The value stays text here; it is not parsed as a number, so a status name is as acceptable as
  // 0x8.
  x.value = Joined(words, at + 1, words.size());
  if (words[1] == "result") {
    if (at != 3) {
      fail("expect result takes one event word: expect result EVENT == VALUE");
    }
    x.kind = Expectation::Kind::kResult;
    x.subject = words[2];
    return e;
  }
  if (at < 3) {
    fail("expect wants a device and a register before the comparison (expect LAN PMCSR == 0x8)");
  }
  // The word just before the operator is the register, with any .FIELD still attached, and the
  // words between "expect" and it form the device name. In "expect LAN PMCSR == 0x8", at is 3, so
  // the subject is "LAN" and the name "PMCSR"; a device name of two words moves at to 4.
  x.subject = Joined(words, 1, at - 1);
  x.name = words[at - 1];
  return e;
}

std::vector<Event> Parse(const std::string& text, const std::string& where, bool lines_named) {
  std::vector<Event> events;
  std::istringstream lines(text);
  std::string line;
  unsigned line_number = 0;
  while (std::getline(lines, line)) {
    // Counted before anything is skipped, so blank and comment lines keep the numbers in messages
    // in step with the script.
    ++line_number;
    // The comment is cut before the split at ';', so a '#' also removes the later statements of
    // its line. Without a '#', find gives npos and the whole line stays.
    line = line.substr(0, line.find('#'));
    std::istringstream statements(line);
    std::string statement;
    while (std::getline(statements, statement, ';')) {
      std::istringstream words_in(statement);
      std::vector<std::string> words;
      for (std::string w; words_in >> w;) {
        words.push_back(w);
      }
      // Empty statements are allowed: "sleep 3;;policy;" gives two events.
      if (words.empty()) {
        continue;
      }
      auto fail = [&](const std::string& problem) {
        throw ScriptError(
            lines_named ? fmt::format("event script {} line {}: {}", where, line_number, problem)
                        : fmt::format("{}: {}", where, problem));
      };
      if (words[0] == "expect") {
        events.push_back(ParseExpect(words, fail));
        continue;
      }
      const EventForm* form = nullptr;
      for (const EventForm& s : kEventForms) {
        if (words[0] == s.word) {
          form = &s;
        }
      }
      if (form == nullptr) {
        std::string known;
        for (const EventForm& s : kEventForms) {
          known += (known.empty() ? "" : ", ") + std::string(s.word);
        }
        fail(fmt::format("unknown event \"{}\" (events: {})", sim::Excerpt(words[0]), known));
      }
      // The extra one is the event word itself. This check is what makes words[i + 1] valid in the
      // argument loop.
      if (words.size() != form->count + 1) {
        fail(fmt::format("\"{}\" takes {}", form->word,
                         form->count == 0 ? std::string("no argument")
                                          : fmt::format("the arguments {}", form->arguments)));
      }
      Event e{form->kind, form->word, form->word, {}};
      const std::vector<std::string> names = ArgumentNames(*form);
      // Maps argument positions to the event's numeric fields, so "setup 0x10 0x1" puts 0x10 in a
      // and 1 in b. The pointers refer to this local event and must not be used after the move
      // into the list.
      uint64_t* args[] = {&e.a, &e.b, &e.c};
      for (unsigned i = 0; i < form->count; ++i) {
        const std::string& w = words[i + 1];
        uint64_t value = 0;
        // The one event with a word for an argument: it is stored as 1 or 0, while the argument
        // list keeps the word and no number.
        if (form->kind == EventKind::kLanPme) {
          if (w != "on" && w != "off") {
            fail(fmt::format("lan-pme takes on or off, not \"{}\"", sim::Excerpt(w)));
          }
          value = w == "on" ? 1 : 0;
          e.arguments.push_back({names.at(i), std::nullopt, w});
        } else {
          const std::optional<uint64_t> parsed = sim::ParseNumberText(w);
          if (!parsed) {
            fail(fmt::format("\"{}\" is not a number (write 0x1F or 31)", sim::Excerpt(w)));
          }
          value = *parsed;
          // The limit itself is accepted: "setup 0x10 0xFF" passes, while "setup 0x10 0x100" fails
          // on its second argument.
          if (value > form->max[i]) {
            fail(fmt::format("{} is out of range for \"{}\" (at most 0x{:X})", w, form->word,
                             form->max[i]));
          }
          e.arguments.push_back({names.at(i), value, {}});
        }
        *args[i] = value;
        e.text += " " + w;
      }
      events.push_back(std::move(e));
    }
  }
  return events;
}

} // namespace

std::vector<Event> ParseEvents(const std::string& text, const std::string& source) {
  return Parse(text, source, true);
}

std::vector<Event> ParseEventArgument(const std::string& argument) {
  // A newline is refused because messages for -e carry no line number to tell the lines apart.
  if (argument.find('\n') != std::string::npos) {
    throw ScriptError(fmt::format("-e '{}': one -e holds one line (separate events with ';')",
                                  sim::Excerpt(argument)));
  }
  return Parse(argument, fmt::format("-e '{}'", sim::Excerpt(argument)), false);
}

std::string EventsHelp() {
  std::string help;
  for (const EventForm& s : kEventForms) {
    // Two spaces and a field of 36 put the help text at column 38. The field pads but does not
    // cut, so a longer form would push its text to the right.
    help += fmt::format("  {:<36}{}\n", fmt::format("{} {}", s.word, s.arguments), s.help);
  }
  // expect has no table row, so its help is written by hand and must be kept in step with
  // ParseExpect and with the column used above.
  help +=
      "  expect DEVICE REGISTER[.FIELD] == VALUE\n"
      "                                      a register or field, named as the account names\n"
      "                                      it, holds VALUE now (!= for the opposite)\n"
      "  expect dispatched MODULE            the dispatcher started MODULE\n"
      "  expect result EVENT == VALUE        the last EVENT's result (EFI_SUCCESS, or a number\n"
      "                                      for an answer)\n";
  return help;
}

} // namespace boardsim
