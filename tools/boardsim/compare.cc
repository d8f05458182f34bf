#include "compare.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

namespace boardsim {
namespace {

// The text account in parts: a heading line (a phase, "Summary", or a section's title under a
// phase) with the lines under it. A part is known by its heading and, for one heading that comes
// again (two "sleep 3" events), by its occurrence.
struct Part {
  std::string key;
  std::string heading;
  std::vector<std::string> lines;
};

std::vector<Part> Parts(const std::string& text) {
  std::vector<Part> parts;
  std::map<std::string, unsigned> seen;
  std::string top;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) {
      continue;
    }
    // A line at the left margin opens a part; so does a section's title (two spaces, then not a
    // space) under a phase.
    const bool top_level = line[0] != ' ';
    const bool section = !top_level && line.size() > 2 && line[2] != ' ' &&
                         (top == "PEI" || top == "DXE" || top == "Runtime");
    if (top_level) {
      top = line;
    }
    if (top_level || section || parts.empty()) {
      const std::string heading = section ? top + " / " + line.substr(2) : line;
      const std::string title = section ? top + " / " + line.substr(2, line.find(':') - 2) : line;
      parts.push_back({fmt::format("{}#{}", title, seen[title]++), heading, {}});
      continue;
    }
    parts.back().lines.push_back(line);
  }
  return parts;
}

// The lines of `a` that `b` lacks, in a's order (each line of b matches one line of a).
std::vector<std::string> Missing(const std::vector<std::string>& a,
                                 const std::vector<std::string>& b) {
  std::map<std::string, int> left;
  for (const std::string& line : b) {
    ++left[line];
  }
  std::vector<std::string> out;
  for (const std::string& line : a) {
    if (left[line]-- <= 0) {
      out.push_back(line);
    }
  }
  return out;
}

// What is the back-end's own: which images ran, from where, and where they were placed.
Account WithoutBackend(Account account) {
  account.images.clear();
  account.image_dir.clear();
  account.loads.clear();
  return account;
}

} // namespace

Comparison CompareAccounts(const Account& host, const Account& real, const RenderOptions& options) {
  RenderOptions text_options = options;
  text_options.trace = false; // the shipped images' accesses carry their code's places
  const std::vector<Part> h = Parts(RenderText(WithoutBackend(host), text_options));
  const std::vector<Part> r = Parts(RenderText(WithoutBackend(real), text_options));
  Comparison c;
  size_t differing = 0;
  auto find = [](const std::vector<Part>& parts, const std::string& key) {
    return std::find_if(parts.begin(), parts.end(), [&key](const Part& p) { return p.key == key; });
  };
  for (const Part& hp : h) {
    const auto rp = find(r, hp.key);
    if (rp == r.end()) {
      c.text += fmt::format("{}: only on the host images\n", hp.heading);
      ++differing;
      continue;
    }
    const std::vector<std::string> host_only = Missing(hp.lines, rp->lines);
    const std::vector<std::string> real_only = Missing(rp->lines, hp.lines);
    if (hp.heading == rp->heading && host_only.empty() && real_only.empty()) {
      continue;
    }
    ++differing;
    c.text += hp.heading == rp->heading
                  ? fmt::format("{}\n", hp.heading)
                  : fmt::format("- host {}\n+ real {}\n", hp.heading, rp->heading);
    for (const std::string& line : host_only) {
      c.text += fmt::format("- host {}\n", line);
    }
    for (const std::string& line : real_only) {
      c.text += fmt::format("+ real {}\n", line);
    }
  }
  for (const Part& rp : r) {
    if (find(h, rp.key) == h.end()) {
      c.text += fmt::format("{}: only on the shipped images\n", rp.heading);
      ++differing;
    }
  }
  c.agree = differing == 0;
  c.text += c.agree ? fmt::format("The host images and the shipped images agree: {} parts of the "
                                  "account, the same on both.\n",
                                  h.size())
                    : fmt::format("The host images and the shipped images differ in {} of {} parts "
                                  "of the account.\n",
                                  differing, std::max(h.size(), r.size()));
  return c;
}

} // namespace boardsim
