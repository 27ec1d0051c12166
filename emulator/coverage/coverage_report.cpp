// The tracefile steps of scripts/coverage.sh that lcov has no command for.
//
//   coverage_report host --root DIR IN OUT
//       Keeps the records of module files under DIR (the repository) from
//       llvm-cov's tracefile IN, names them relative to DIR and their
//       functions in source form, and writes them to OUT as test "host".
//   coverage_report merge --test NAME OUT [IN...]
//       Adds the tracefiles IN up (none: an empty tracefile) and writes
//       them to OUT as test NAME: the image tests' files, one per test
//       process, and the boot's become one tracefile of the images.
//   coverage_report table IMAGE HOST [--html FILE]
//       Prints, per module folder, the lines executed on the real images
//       (IMAGE) and by the host tests (HOST), and with --html writes the
//       same per module file as a page beside genhtml's reports of both
//       (merged/), of the images alone (image/) and of the host tests
//       alone (host/), linking each file to its page in each.
//
// Statuses as every tool of this tree: 2 usage, 3 an input cannot be read,
// 4 an input does not read as a tracefile, 5 the output cannot be written.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/coverage/lcov.h"
#include "host/text.h"
#include "pecoff/input_file.h"
#include "pecoff/output_file.h"

namespace {

constexpr uint64_t kMaxTracefileBytes = 256u << 20;

int Usage() {
  std::fprintf(stderr,
               "usage: coverage_report host --root DIR IN OUT\n"
               "       coverage_report merge --test NAME OUT [IN...]\n"
               "       coverage_report table IMAGE HOST [--html FILE]\n");
  return pecoff::kExitUsage;
}

coverage::Tracefile Load(const std::string& path) {
  const std::vector<uint8_t> bytes = pecoff::ReadWholeFile(path, kMaxTracefileBytes, "a tracefile");
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  try {
    return coverage::ReadTracefile(in);
  } catch (const coverage::FormatError& e) {
    throw coverage::FormatError(path + ": " + e.what());
  }
}

void Write(const std::string& path, const std::string& text) {
  pecoff::WriteWholeFile(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

std::string Escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

std::string Figure(size_t hit, size_t found) {
  if (found == 0) return "-";
  return coverage::Percent(hit, found) + " (" + std::to_string(hit) + "/" + std::to_string(found) + ")";
}

std::string TextTable(const std::vector<coverage::Comparison>& rows) {
  std::string out;
  out += host::Format("  %-14s %22s %22s %8s\n", "module folder", "real images", "host tests", "neither");
  for (const coverage::Comparison& r : rows)
    out += host::Format("  %-14s %22s %22s %8zu\n", r.name.c_str(), Figure(r.imageHit, r.imageFound).c_str(),
                        Figure(r.hostHit, r.hostFound).c_str(), r.neither);
  return out;
}

std::string HtmlPage(const std::vector<coverage::Comparison>& folders, const std::vector<coverage::Comparison>& files) {
  std::string out =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Line coverage of module code</title>\n"
      "<style>body{font-family:sans-serif;max-width:70em}table{border-collapse:collapse}"
      "td,th{padding:2px 10px;border-bottom:1px solid #ccc;text-align:right}"
      "td:first-child,th:first-child{text-align:left}.none{background:#fdd}</style></head><body>\n"
      "<h1>Line coverage of module code</h1>\n"
      "<p><b>real images</b>: lines executed by the emulated boot and the image tests on the built "
      "images, found through the images' line tables; <b>host tests</b>: lines executed by the host "
      "tests (clang's source-based coverage of the same sources); <b>executed by neither</b>: lines "
      "either side has code for that neither executed. Each side counts the lines it has code for, so "
      "the two totals differ: the images hold only what the link kept and the compiler's line table "
      "marks, the host build every function of the sources.</p>\n"
      "<p>A file's name opens its source with both runs together (<a href=\"merged/index.html\">report"
      "</a>): a line either side executed is marked executed, a line neither executed is marked not "
      "executed, and its details give each side's figure. A figure opens the source as that side alone "
      "saw it.</p>\n";
  const auto link = [](const std::string& href, const std::string& text) {
    return "<a href=\"" + Escape(href) + "\">" + text + "</a>";
  };
  const auto table = [&](const std::vector<coverage::Comparison>& rows, const char* head, bool links) {
    out += "<table><tr><th>" + std::string(head) +
           "</th><th>real images</th><th>host tests</th><th>executed by neither</th></tr>\n";
    for (const coverage::Comparison& r : rows) {
      const std::string page = r.name + ".gcov.html";
      const std::string name = Escape(r.name), image = Figure(r.imageHit, r.imageFound),
                        host = Figure(r.hostHit, r.hostFound);
      out += "<tr><td>" + (links ? link("merged/" + page, name) : name) + "</td>";
      out += "<td>" + (links && r.imageFound ? link("image/" + page, image) : image) + "</td>";
      out += "<td>" + (links && r.hostFound ? link("host/" + page, host) : host) + "</td>";
      out += std::string("<td") + (r.neither ? " class=\"none\"" : "") + ">" + std::to_string(r.neither) + "</td></tr>\n";
    }
    out += "</table>\n";
  };
  out += "<h2>Module folders</h2>\n";
  table(folders, "module folder", false);
  out += "<h2>Module files</h2>\n";
  table(files, "file", true);
  out += "</body></html>\n";
  return out;
}

int Run(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "host") {
    if (args.size() != 4 || args[0] != "--root" || args[1].empty() || args[1].front() != '/') return Usage();
    std::string root = args[1];
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const coverage::Tracefile host = coverage::RelativeToRepository(Load(args[2]), root);
    std::ostringstream out;
    coverage::WriteTracefile(out, host, "host");
    Write(args[3], out.str());
    return 0;
  }
  if (command == "merge") {
    if (args.size() < 3 || args[0] != "--test" || args[1].empty()) return Usage();
    coverage::Tracefile merged;
    for (size_t i = 3; i < args.size(); ++i) coverage::Merge(merged, Load(args[i]));
    std::ostringstream out;
    coverage::WriteTracefile(out, merged, args[1]);
    Write(args[2], out.str());
    return 0;
  }
  if (command == "table") {
    std::string html;
    std::vector<std::string> inputs;
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--html" && i + 1 < args.size()) html = args[++i];
      else if (!args[i].empty() && args[i].front() != '-') inputs.push_back(args[i]);
      else return Usage();
    }
    if (inputs.size() != 2) return Usage();
    const coverage::Tracefile image = Load(inputs[0]);
    const coverage::Tracefile host = Load(inputs[1]);
    const auto folders = coverage::CompareFolders(image, host);
    std::cout << TextTable(folders);
    if (!html.empty()) Write(html, HtmlPage(folders, coverage::CompareFiles(image, host)));
    return 0;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const pecoff::ReadError& e) {
    std::fprintf(stderr, "coverage_report: %s\n", e.what());
    return pecoff::kExitUnreadable;
  } catch (const coverage::FormatError& e) {
    std::fprintf(stderr, "coverage_report: %s\n", e.what());
    return pecoff::kExitMalformed;
  } catch (const pecoff::WriteError& e) {
    std::fprintf(stderr, "coverage_report: %s\n", e.what());
    return pecoff::kExitUnwritable;
  }
}
