/*
 * Turns a finished BootReport into output, either as aligned text or as one JSON document, and
 * gives readable names to statuses and GUIDs. Both renderers walk the images, steps and sections
 * in that order and share the access summary and the rights text; neither changes the report. The
 * text form needs two passes over the steps, since its column widths depend on the rendered call
 * labels. Locations go through the caller's namer in the text form, while the JSON keeps them as
 * plain offsets.
 */
#include "emulator/report.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "sim/interface_values.h"

namespace emu {

namespace {

struct StatusText {
  uint64_t code;  // without the error bit
  bool error;
  const char* name;
};
// A status is looked up by code and error flag together; one missing here is printed as hex by
// StatusName.
constexpr StatusText kStatuses[] = {
    {0, false, "EFI_SUCCESS"},           {1, false, "EFI_WARN_UNKNOWN_GLYPH"},
    {2, true, "EFI_INVALID_PARAMETER"},  {3, true, "EFI_UNSUPPORTED"},
    {7, true, "EFI_DEVICE_ERROR"},       {9, true, "EFI_OUT_OF_RESOURCES"},
    {14, true, "EFI_NOT_FOUND"},         {19, true, "EFI_NOT_STARTED"},
};

// The value is zero-padded to one hex digit per four bits of width, so an 8-bit 5 prints as 0x05
// and a 32-bit 5 as 0x00000005.
std::string AccessText(const sim::Access& a) {
  return Format("%s %s%-2u %-10s = 0x%0*x", a.space == sim::Space::Io ? "io " : "mem", a.dir == sim::Dir::Read ? "rd" : "wr",
                a.width, Hex(a.address).c_str(), int(a.width / 4), a.value);
}

// Only adds spaces: text already at or over the width comes back whole, with no gap after it,
// which is why RenderText measures its call labels first.
std::string Pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// Accesses summed up per register, in the order registers were first touched.
std::vector<std::string> Grouped(const std::vector<AccessLine>& accesses) {
  struct Group {
    std::string name;
    std::map<std::string, unsigned> kinds;  // "rd8" -> count
    std::vector<std::string> order;
    std::string lastWrite;
  };
  std::vector<Group> groups;
  for (const auto& line : accesses) {
    // The name is the grouping key, so addresses that share one name share a group; an unnamed
    // register falls back to its address.
    const std::string name = line.name.empty() ? Hex(line.access.address) : line.name;
    Group* g = nullptr;
    for (auto& existing : groups)
      if (existing.name == name) g = &existing;
    // The pointer is used only within this iteration, because a later emplace_back may move the
    // groups.
    if (!g) g = &groups.emplace_back(Group{name, {}, {}, {}});
    const std::string kind = std::string(line.access.dir == sim::Dir::Read ? "rd" : "wr") + std::to_string(line.access.width);
    // A new map entry starts at zero, so the old count is zero just once per kind, and that is
    // when the kind joins the order. Iterating the map instead would sort the kinds
    // alphabetically.
    if (g->kinds[kind]++ == 0) g->order.push_back(kind);
    if (line.access.dir == sim::Dir::Write) g->lastWrite = Hex(line.access.value, int(line.access.width / 4));
  }
  std::vector<std::string> out;
  for (const auto& g : groups) {
    std::string counts;
    // Two 32-bit reads and then one write give "rd32 x2, wr32 x1".
    for (const auto& k : g.order) counts += (counts.empty() ? "" : ", ") + k + " x" + std::to_string(g.kinds.at(k));
    std::string text = Pad(g.name, 34) + Pad(counts, 34);
    if (!g.lastWrite.empty()) text += "last written " + g.lastWrite;
    out.push_back(text);
  }
  return out;
}

// --- JSON -------------------------------------------------------------------------

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += Format("\\u%04x", c);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string Strings(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + Quote(items[i]);
  return out + "]";
}

// Locations written as offsets.
std::string Strings(const std::vector<LocatedText>& items) {
  std::vector<std::string> texts;
  for (const LocatedText& text : items) texts.push_back(text.Render());
  return Strings(texts);
}

}  // namespace

std::string GuidText(const EFI_GUID& g) {
  return Format("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

std::string GuidName(const EFI_GUID& guid) {
  for (const iface::InterfaceGuid* k : iface::kAllGuids)
    if (GuidEqual(k->guid, guid)) return k->name;
  return GuidText(guid);
}

std::string StatusName(uint64_t status) {
  // An error has bit 63 set or, in the 32-bit form, bit 31 with the upper half zero. Both
  // 0x800000000000000E and 0x8000000E therefore count as errors.
  const bool error = (status >> 63) != 0 || (status >> 32 == 0 && (status >> 31) != 0);
  // Strips whichever error bit was found, so both of those values leave 14, EFI_NOT_FOUND. A
  // status without the error bit keeps its value.
  const uint64_t code = error ? (status >> 63 ? status & ~(1ull << 63) : status & 0x7FFF'FFFF) : status;
  for (const auto& s : kStatuses)
    if (s.code == code && s.error == error) return s.name;
  return Hex(status);
}

// How an image's sections are mapped, after its image line: protected each
// with its own rights, or not, and why.
std::string ProtectionText(const ImageMapping& mapping) {
  switch (mapping.kind) {
    case ImageMapping::Kind::Sections: return ", sections protected";
    case ImageMapping::Kind::Whole: return ", unprotected: sections not page aligned (" + mapping.notAligned + ")";
    // No remark is needed here, as the image line already says that the image runs in place from
    // flash.
    case ImageMapping::Kind::InPlace: return "";
  }
  return "";
}

std::string RenderText(const BootReport& report, bool trace, const LocatedText::Namer& name) {
  const auto named = [&name](const LocatedText& text) { return text.Render(name); };
  // The call labels, named, and the widths of the columns after them: as
  // wide as the longest label and two spaces (in a step, its own labels;
  // in the per-call figures, all), at least the usual width.
  std::vector<std::vector<std::string>> labels;
  // Both vectors are filled in step order, and the labels also in call order, so labels[n][c]
  // belongs to steps[n].calls[c] in the loops below.
  std::vector<size_t> labelWidths;
  size_t figureWidth = 56;
  for (const auto& step : report.steps) {
    auto& these = labels.emplace_back();
    // 46 is the floor; a 50-character label widens its step's column to 52. The reference is valid
    // until the next emplace_back, which comes in the next iteration.
    size_t& width = labelWidths.emplace_back(46);
    for (const auto& c : step.calls) {
      these.push_back(named(c.what));
      width = std::max(width, these.back().size() + 2);
      figureWidth = std::max(figureWidth, these.back().size() + 2);
    }
  }

  std::ostringstream out;
  out << "Images\n";
  for (const auto& i : report.images) {
    // A TE image's header lies after its base, where the stripped headers were.
    const bool header = i.executeInPlace && i.fileAt != i.base;
    out << "  " << Pad(i.name, 16) << i.format << (i.executeInPlace ? ", in place from flash at " : ", loaded at ")
        << Hex(i.base) << (header ? " (TE header at " + Hex(i.fileAt) + ")" : "") << ", " << i.size
        << " bytes, entry +" << Hex(i.entry - i.base) << ", " << i.relocations << " relocations applied"
        << ProtectionText(i.mapping) << "\n"
        << "  " << Pad("", 16) << i.path << "\n";
    // A part's end is exclusive and the text shows its last byte: first 0x1000 and end 0x3000
    // print as a range up to 0x2fff.
    for (const MappedPart& p : i.mapping.parts)
      out << "  " << Pad("", 18) << Pad(p.name, 9) << Hex(p.first) << "-" << Hex(p.end - 1) << "  "
          << RightsText(p.rights) << "\n";
  }

  for (size_t n = 0; n < report.steps.size(); ++n) {
    const auto& step = report.steps[n];
    out << "\n[" << n + 1 << "] " << step.title << "\n";
    for (const auto& a : step.answers) out << "    " << a << "\n";
    for (size_t c = 0; c < step.calls.size(); ++c)
      out << "    " << Pad(labels[n][c], labelWidths[n])
          << Pad(std::to_string(step.calls[c].stats.instructions) + " instructions", 20)
          << step.calls[c].stats.stackBytes << " bytes of stack\n";
    if (!step.services.empty()) {
      out << "    services:\n";
      for (const auto& s : step.services) out << "      " << s << "\n";
    }
    if (!step.accesses.empty()) {
      out << "    hardware: " << step.accesses.size() << " accesses\n";
      if (trace) {
        for (const auto& a : step.accesses)
          out << "      " << AccessText(a.access) << "  " << Pad(a.name, 32)
              << (a.where ? " @" + named(*a.where) : "") << "\n";
      } else {
        for (const auto& g : Grouped(step.accesses)) out << "      " << g << "\n";
      }
    }
    for (const auto& d : step.details) out << "    " << named(d) << "\n";
    if (!step.fault.empty()) out << "    FAULT: " << named(step.fault) << "\n";
  }

  for (const auto& section : report.sections) {
    out << "\n" << section.title << "\n";
    for (const auto& l : section.lines) out << "  " << named(l) << "\n";
  }

  out << "\nPer-call figures (instructions executed inside the images; stack bytes below the caller)\n";
  // The same calls again without their step headings, padded to the one width that fits the
  // longest label of the run, so that figures from different steps line up.
  for (size_t n = 0; n < report.steps.size(); ++n)
    for (size_t c = 0; c < report.steps[n].calls.size(); ++c)
      out << "  " << Pad(labels[n][c], figureWidth) << Pad(std::to_string(report.steps[n].calls[c].stats.instructions), 10)
          << report.steps[n].calls[c].stats.stackBytes << " B\n";
  out << "\n" << (report.ok ? "boot story completed" : "boot story STOPPED by a fault") << "\n";
  return out.str();
}

// Numbers, addresses included, are written in decimal because JSON has no hex literals. Each comma
// goes before an element other than the first, so none trails at the end of an array.
std::string RenderJson(const BootReport& report, bool trace) {
  std::ostringstream out;
  out << "{\n  \"ok\": " << (report.ok ? "true" : "false") << ",\n  \"images\": [";
  for (size_t i = 0; i < report.images.size(); ++i) {
    const auto& im = report.images[i];
    out << (i ? "," : "") << "\n    {\"name\": " << Quote(im.name) << ", \"path\": " << Quote(im.path)
        << ", \"format\": " << Quote(im.format) << ", \"base\": " << im.base << ", \"size\": " << im.size
        << ", \"entry\": " << im.entry << ", \"relocations\": " << im.relocations
        << ", \"executeInPlace\": " << (im.executeInPlace ? "true" : "false");
    if (im.executeInPlace) out << ", \"fileAt\": " << im.fileAt;
    // False for Whole and InPlace alike; the section named in notAligned is written only by the
    // text report.
    out << ", \"sectionsProtected\": " << (im.mapping.kind == ImageMapping::Kind::Sections ? "true" : "false")
        << ", \"parts\": [";
    for (size_t p = 0; p < im.mapping.parts.size(); ++p) {
      const MappedPart& part = im.mapping.parts[p];
      // Unlike in the text report, end stays exclusive here.
      out << (p ? ", " : "") << "{\"name\": " << Quote(part.name) << ", \"first\": " << part.first
          << ", \"end\": " << part.end << ", \"rights\": " << Quote(RightsText(part.rights)) << "}";
    }
    out << "]}";
  }
  out << "\n  ],\n  \"steps\": [";
  for (size_t i = 0; i < report.steps.size(); ++i) {
    const auto& s = report.steps[i];
    out << (i ? "," : "") << "\n    {\"id\": " << Quote(s.id) << ", \"title\": " << Quote(s.title) << ",\n     \"calls\": [";
    for (size_t c = 0; c < s.calls.size(); ++c)
      out << (c ? ", " : "") << "{\"call\": " << Quote(s.calls[c].what.Render()) << ", \"result\": " << s.calls[c].stats.result
          << ", \"instructions\": " << s.calls[c].stats.instructions
          << ", \"stackBytes\": " << s.calls[c].stats.stackBytes << "}";
    out << "],\n     \"answers\": " << Strings(s.answers) << ",\n     \"services\": " << Strings(s.services)
        << ",\n     \"accessCount\": " << s.accesses.size() << ",\n     \"accessSummary\": " << Strings(Grouped(s.accesses));
    // The count and the summary are written in either case, the full list only with trace.
    if (trace) {
      out << ",\n     \"accesses\": [";
      for (size_t a = 0; a < s.accesses.size(); ++a) {
        const auto& x = s.accesses[a];
        // An access without a known instruction keeps the key with an empty string, so all
        // elements have the same shape.
        out << (a ? "," : "") << "\n       {\"space\": \"" << (x.access.space == sim::Space::Io ? "io" : "memory")
            << "\", \"dir\": \"" << (x.access.dir == sim::Dir::Read ? "read" : "write")
            << "\", \"address\": " << x.access.address << ", \"width\": " << x.access.width
            << ", \"value\": " << x.access.value << ", \"register\": " << Quote(x.name)
            << ", \"instruction\": " << Quote(x.where ? x.where->Text() : "") << "}";
      }
      out << "]";
    }
    out << ",\n     \"details\": " << Strings(s.details);
    // The key is left out when the step has no fault, so a reader of the JSON must treat it as
    // optional.
    if (!s.fault.empty()) out << ",\n     \"fault\": " << Quote(s.fault.Render());
    out << "}";
  }
  out << "\n  ],\n  \"sections\": [";
  for (size_t i = 0; i < report.sections.size(); ++i)
    out << (i ? "," : "") << "\n    {\"title\": " << Quote(report.sections[i].title)
        << ", \"lines\": " << Strings(report.sections[i].lines) << "}";
  out << "\n  ]\n}\n";
  return out.str();
}

}  // namespace emu
