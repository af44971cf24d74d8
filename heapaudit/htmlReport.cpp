/*
 * Builds a single self-contained HTML leak report for a series of heap dumps. add_dump is called
 * once per dump and copies a summary of it (time, counts, per-row word totals) into dumps, in call
 * order. write() then renders the whole page into one string and hands it to pl_file_write_all for
 * path. The helpers in the anonymous namespace format numbers and sizes, draw SVG line charts and
 * stacked share bars, and html_escape guards every piece of text taken from dumps, results or the
 * run. write also reads results, command_line, environment, phases and warnings, so these must be
 * filled before it is called; the last phase is timed up to the moment write runs.
 */
#include "htmlReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "classSizeInfo.h"
#include "heapDumpData.h"
#include "mwa_textsafe.h"
#include "platform/clock.h"
#include "platform/file.h"

namespace {

// Line colours of the charts and the stacked bars, told apart in print too.
const char *const fs_colours[] = {"#c0392b", "#2471a3", "#229954", "#b9770e", "#7d3c98",
                                  "#17a589", "#a04000", "#566573", "#d4ac0d", "#1a5276"};
// Colours are picked by position modulo this count, so an eleventh line or share would reuse the
// first colour.
const size_t fs_colourCount = sizeof fs_colours / sizeof *fs_colours;

// Inserts a comma wherever the digits still to come are a multiple of three, e.g. 1234567 puts
// commas before index 1 and index 4, giving "1,234,567".
std::string fs_number(uint64_t v) {
  std::string s = std::to_string(v), out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i && (s.size() - i) % 3 == 0)
      out += ',';
    out += s[i];
  }
  return out;
}

std::string fs_bytes(double b) {
  char buf[32];
  if (b >= 1024.0 * 1024 * 1024)
    snprintf(buf, sizeof buf, "%.1f GiB", b / (1024.0 * 1024 * 1024));
  else if (b >= 1024.0 * 1024)
    snprintf(buf, sizeof buf, "%.1f MiB", b / (1024.0 * 1024));
  else if (b >= 1024.0)
    snprintf(buf, sizeof buf, "%.1f KiB", b / 1024.0);
  else
    snprintf(buf, sizeof buf, "%.0f B", b);
  return buf;
}

// Every SVG coordinate and percentage in the page goes through this with one or two decimals,
// keeping the markup short.
std::string fs_fixed(double v, int digits) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// A name index whose text the shared NameTable cannot give is shown as "(null)" instead of passing
// a null pointer into a std::string.
const char *fs_name(int32_t index) {
  const char *t = NameTable::instance().text(index);
  return t ? t : "(null)";
}

// One chart line: values are indexed by dump position, and label is used for the tooltip, the
// legend and the data-class attribute.
struct Line {
  std::string label;
  std::vector<uint64_t> values;
};

// A line chart: dumps along x, bytes up y, one polyline per line (its
// values also kept in data attributes), labelled axes and a legend.
void fs_chart(std::string &o, const char *title, const std::vector<Line> &lines, size_t points) {
  // The plot area lies inside these margins of the 560 by 300 viewBox, from x 78 to 544 and from y
  // 28 to 252.
  const double w = 560, h = 300, left = 78, right = 16, top = 28, bottom = 48;
  // Starting at 1 keeps the axis top above zero and log10 finite when every value is zero or there
  // are no values.
  uint64_t max = 1;
  for (const Line &l : lines)
    for (uint64_t v : l.values)
      max = std::max(max, v);
  // A round top for the y axis in the unit the ticks show: 1, 2, 4 or 5
  // times a power of ten of B, KiB, MiB or GiB.
  double unit = max >= (1ull << 30) ? 1073741824.0 : max >= (1u << 20) ? 1048576.0 : max >= 1024 ? 1024.0 : 1.0;
  // Example: max 3,000,000 bytes picks MiB, in_unit is about 2.86 and step is 1; the first
  // multiple reaching 2.86 is 4, so the axis tops out at 4 MiB with ticks at 0, 1, 2, 3 and 4 MiB.
  double in_unit = static_cast<double>(max) / unit;
  double step = std::pow(10.0, std::floor(std::log10(in_unit)));
  // Because step is the power of ten at or below in_unit, the loop below stops at the multiple 10
  // at the latest.
  double top_value = step * 10 * unit;
  for (double m : {1.0, 2.0, 4.0, 5.0, 10.0})
    if (step * m >= in_unit) {
      top_value = step * m * unit;
      break;
    }
  // Dumps are spread evenly across the plot width; a single dump is placed in the middle so there
  // is no division by zero.
  auto x = [&](size_t i) { return left + (points > 1 ? (w - left - right) * static_cast<double>(i) / (points - 1) : (w - left - right) / 2); };
  // SVG y grows downward, so a value of 0 maps to the bottom of the plot (252) and top_value to
  // its top (28).
  auto y = [&](double v) { return top + (h - top - bottom) * (1.0 - v / top_value); };
  o += "<figure class=\"chart\"><svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 560 300\" role=\"img\" "
       "aria-label=\"" + html_escape(title) + "\">\n";
  o += "<title>" + html_escape(title) + "</title>\n";
  // Five grid lines at quarters of top_value; each label is drawn 4 units lower so its text sits
  // level with its line.
  for (int t = 0; t <= 4; ++t) {
    double v = top_value * t / 4;
    std::string yy = fs_fixed(y(v), 1);
    o += "<line class=\"grid\" x1=\"" + fs_fixed(left, 1) + "\" y1=\"" + yy + "\" x2=\"" + fs_fixed(w - right, 1) +
         "\" y2=\"" + yy + "\"/>\n";
    o += "<text class=\"tick\" x=\"" + fs_fixed(left - 6, 1) + "\" y=\"" + fs_fixed(y(v) + 4, 1) +
         "\" text-anchor=\"end\">" + html_escape(fs_bytes(v)) + "</text>\n";
  }
  // Dump ticks are numbered from 1, matching the first column of the series table and the "dump N"
  // headers.
  for (size_t i = 0; i < points; ++i)
    o += "<text class=\"tick\" x=\"" + fs_fixed(x(i), 1) + "\" y=\"" + fs_fixed(h - bottom + 16, 1) +
         "\" text-anchor=\"middle\">" + std::to_string(i + 1) + "</text>\n";
  o += "<line class=\"axis\" x1=\"" + fs_fixed(left, 1) + "\" y1=\"" + fs_fixed(top, 1) + "\" x2=\"" +
       fs_fixed(left, 1) + "\" y2=\"" + fs_fixed(h - bottom, 1) + "\"/>\n";
  o += "<line class=\"axis\" x1=\"" + fs_fixed(left, 1) + "\" y1=\"" + fs_fixed(h - bottom, 1) + "\" x2=\"" +
       fs_fixed(w - right, 1) + "\" y2=\"" + fs_fixed(h - bottom, 1) + "\"/>\n";
  o += "<text class=\"label\" x=\"" + fs_fixed((left + w - right) / 2, 1) + "\" y=\"" + fs_fixed(h - 12, 1) +
       "\" text-anchor=\"middle\">dump</text>\n";
  // The y label is rotated about its own anchor point, so it stays centred on the plot's height.
  o += "<text class=\"label\" x=\"14\" y=\"" + fs_fixed((top + h - bottom) / 2, 1) +
       "\" text-anchor=\"middle\" transform=\"rotate(-90 14 " + fs_fixed((top + h - bottom) / 2, 1) +
       ")\">size</text>\n";
  // Each line's polyline carries rounded coordinates in points and the exact byte values in
  // data-sizes, so the raw numbers stay readable from the page.
  for (size_t li = 0; li < lines.size(); ++li) {
    const Line &l = lines[li];
    std::string pts, data;
    for (size_t i = 0; i < l.values.size(); ++i) {
      if (i) {
        pts += ' ';
        data += ',';
      }
      pts += fs_fixed(x(i), 1);
      pts += ',';
      pts += fs_fixed(y(static_cast<double>(l.values[i])), 1);
      data += std::to_string(l.values[i]);
    }
    // The same position-based colour is used for the legend below, so each swatch matches its
    // line.
    const char *colour = fs_colours[li % fs_colourCount];
    o += "<polyline class=\"series\" data-class=\"" + html_escape(l.label) + "\" data-sizes=\"" + data +
         "\" points=\"" + pts + "\" stroke=\"" + colour + "\"><title>" + html_escape(l.label) + "</title></polyline>\n";
    for (size_t i = 0; i < l.values.size(); ++i)
      o += "<circle cx=\"" + fs_fixed(x(i), 1) + "\" cy=\"" + fs_fixed(y(static_cast<double>(l.values[i])), 1) +
           "\" r=\"3\" fill=\"" + colour + "\"/>\n";
  }
  o += "</svg>\n<figcaption>" + html_escape(title) + "</figcaption>\n";
  // A legend appears only with two or more lines; a single line is named only by its tooltip and
  // the chart title.
  if (lines.size() > 1) {
    o += "<ul class=\"legend\">";
    for (size_t li = 0; li < lines.size(); ++li)
      o += "<li><span class=\"swatch\" style=\"background:" + std::string(fs_colours[li % fs_colourCount]) +
           "\"></span>" + html_escape(lines[li].label) + "</li>";
    o += "</ul>\n";
  }
  o += "</figure>\n";
}

// Shares as one stacked bar and a table under it.
void fs_shares(std::string &o, const char *caption, const std::vector<LeakShare> &shares) {
  // An empty list produces no markup at all, not even its caption.
  if (shares.empty())
    return;
  o += "<div class=\"stack\" title=\"" + html_escape(caption) + "\">";
  // Bar segment widths are clamped to 0..100 percent, while the tooltip and the table print the
  // percent as given.
  for (size_t i = 0; i < shares.size(); ++i)
    o += "<span style=\"width:" + fs_fixed(std::max(0.0, std::min(100.0, shares[i].percent)), 2) +
         "%;background:" + fs_colours[i % fs_colourCount] + "\" title=\"" + html_escape(shares[i].name) + " " +
         fs_fixed(shares[i].percent, 1) + "%\"></span>";
  o += "</div>\n<table class=\"shares\"><caption>" + html_escape(caption) +
       "</caption><tr><th></th><th>share</th><th>objects</th><th>type</th><th>class</th></tr>\n";
  for (size_t i = 0; i < shares.size(); ++i) {
    const LeakShare &s = shares[i];
    // Rows take the colour of the bar segment with the same index, so the swatch identifies that
    // segment.
    o += "<tr><td><span class=\"swatch\" style=\"background:" + std::string(fs_colours[i % fs_colourCount]) +
         "\"></span></td><td class=\"num\">" + fs_fixed(s.percent, 1) + "%</td><td class=\"num\">" +
         fs_number(s.count) + "</td><td>" + std::string(1, s.type) + "</td><td class=\"name\">" +
         html_escape(s.name) + "</td></tr>\n";
  }
  o += "</table>\n";
}

// Renders one ranked result as a list item; the holder in data-holder is the cycle number for a
// component and the class name otherwise.
void fs_result(std::string &o, const LeakResult &r) {
  std::string holder =
      r.kind == LeakResult::COMPONENT ? "reference cycle " + std::to_string(r.component) : r.klass;
  // The score bar treats the score as a percentage and clamps its width to 0..100, while the
  // number beside it is printed unclamped with two decimals.
  o += "<li class=\"result\" data-holder=\"" + html_escape(holder) + "\"><div class=\"head\"><span class=\"rank\">" +
       std::to_string(r.rank) +
       "</span><span class=\"bar\"><span style=\"width:" + fs_fixed(std::max(0.0, std::min(100.0, r.score)), 2) +
       "%\"></span></span><span class=\"score\">" + fs_fixed(r.score, 2) + "</span></div>\n<dl>";
  switch (r.kind) {
  case LeakResult::FIELD:
    o += "<dt>holder</dt><dd class=\"name holder\">" + html_escape(r.klass) + "</dd>";
    o += "<dt>field</dt><dd><span class=\"name field\">" + html_escape(r.field) + "</span> <span class=\"sig\">" +
         html_escape(r.signature) + "</span></dd>";
    o += "<dt>reference</dt><dd>" + html_escape(r.ref_type) + "</dd>";
    break;
  case LeakResult::ROOT:
    o += "<dt>holder</dt><dd>a root</dd>";
    o += "<dt>root</dt><dd><span class=\"name holder\">" + html_escape(r.klass) + "</span>";
    // The method and line are shown only when the root has a frame.
    if (r.frame)
      o += " in <span class=\"name\">" + html_escape(r.method) + "</span> (line " + std::to_string(r.line) + ")";
    o += "</dd>";
    break;
  case LeakResult::COMPONENT:
    o += "<dt>holder</dt><dd class=\"holder\">reference cycle " + std::to_string(r.component) + "</dd>";
    break;
  }
  // The object row is left out when no object name was given.
  if (!r.object.empty())
    o += "<dt>object</dt><dd class=\"name object\">" + html_escape(r.object) + "</dd>";
  o += "</dl>\n";
  // Both share lists are passed for every kind; fs_shares drops whichever is empty.
  fs_shares(o, "members of the cycle by class", r.entries);
  fs_shares(o, "successors by class", r.successors);
  o += "</li>\n";
}

const char kStyle[] =
    "body{font:14px/1.45 system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;color:#1c2833;margin:0 auto;"
    "max-width:1180px;padding:16px 24px}\n"
    "h1{font-size:22px;margin:8px 0 2px}h2{font-size:18px;border-bottom:2px solid #d5d8dc;padding-bottom:3px;"
    "margin-top:28px}h3{font-size:15px;margin:18px 0 6px}\n"
    ".sub{color:#566573;margin:0 0 12px}nav a{margin-right:14px}\n"
    "table{border-collapse:collapse;margin:6px 0}th,td{padding:3px 8px;border-bottom:1px solid #e5e8e8;"
    "text-align:left;vertical-align:top}th{background:#f4f6f6}td.num,th.num{text-align:right;"
    "font-variant-numeric:tabular-nums}\n"
    ".name{font-family:ui-monospace,Consolas,monospace;word-break:break-all}.sig{color:#566573;"
    "font-family:ui-monospace,Consolas,monospace}\n"
    ".row{display:flex;flex-wrap:wrap;gap:18px;align-items:flex-start}.row>*{flex:1 1 480px;min-width:0}\n"
    "figure.chart{margin:0}figure.chart svg{width:100%;height:auto;border:1px solid #e5e8e8;background:#fff}"
    "figcaption{color:#566573;font-size:13px}\n"
    "svg .grid{stroke:#eaeded}svg .axis{stroke:#566573}svg .tick{font-size:11px;fill:#566573}"
    "svg .label{font-size:12px;fill:#1c2833}svg .series{fill:none;stroke-width:2.2}\n"
    ".legend{list-style:none;padding:0;margin:4px 0;font-size:13px}.legend li{display:inline-block;margin-right:12px;"
    "word-break:break-all}\n"
    ".swatch{display:inline-block;width:10px;height:10px;margin-right:5px;border-radius:2px}\n"
    "ol.results{list-style:none;padding:0}.result{border:1px solid #e5e8e8;border-radius:6px;padding:8px 12px;"
    "margin:10px 0;break-inside:avoid}\n"
    ".result .head{display:flex;align-items:center;gap:10px}.rank{font-weight:700;min-width:2.5em}"
    ".score{font-variant-numeric:tabular-nums;min-width:4em}\n"
    ".bar{flex:0 0 320px;height:12px;background:#eaeded;border-radius:3px;overflow:hidden}"
    ".bar>span{display:block;height:100%;background:#c0392b}\n"
    "dl{display:grid;grid-template-columns:max-content 1fr;gap:2px 12px;margin:6px 0}dt{color:#566573}dd{margin:0}\n"
    ".stack{display:flex;height:14px;border-radius:3px;overflow:hidden;background:#eaeded;max-width:640px;"
    "margin:6px 0 2px}.stack>span{display:block;height:100%}\n"
    "caption{text-align:left;color:#566573;font-size:13px;padding:2px 0}\n"
    "pre{background:#f8f9f9;border:1px solid #e5e8e8;padding:8px;overflow-x:auto;font-size:12px}\n"
    ".none{color:#229954}.warn{color:#a04000}\n"
    "@media print{body{max-width:none;padding:0}nav{display:none}.result{page-break-inside:avoid}"
    "*{-webkit-print-color-adjust:exact;print-color-adjust:exact}}\n";

} // namespace

// Replaces the five HTML-special characters with entities, so the result fits in element text and
// in quoted attribute values. Runs that mwa_text_char accepts as text are copied whole, n bytes at
// once, which keeps multibyte sequences intact; any other byte is written as a literal
// four-character escape, e.g. byte 0x07 becomes "\x07".
std::string html_escape(const std::string &text) {
  std::string out;
  out.reserve(text.size() + 8);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
  size_t left = text.size();
  while (left) {
    unsigned char c = *p;
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '\'') {
      out += "&#39;";
    } else if (size_t n = mwa_text_char(reinterpret_cast<const char *>(p), left)) {
      // What is text to the terminal is text to the page: a C1 control
      // is escaped here as in the text report.
      out.append(reinterpret_cast<const char *>(p), n);
      // Skip the whole accepted run, not just one byte, and go straight to the next character.
      p += n;
      left -= n;
      continue;
    } else {
      char buf[8];
      // Eight bytes hold the backslash, the x, two hex digits and the terminator.
      snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
    ++p;
    --left;
  }
  return out;
}

HtmlReport::HtmlReport(const std::string &p) : path(p) {}

// d is dereferenced without a check, while sizes may be null, which leaves the dump with zero
// objects and bytes and no rows. Dumps are shown in the order this is called.
void HtmlReport::add_dump(const char *file, const HeapDumpData *d, const ClassSizeInfo *sizes) {
  Dump x;
  x.file = file ? file : "";
  // Without a timestamp the time stays empty, and the page shows empty text in its place.
  if (d->time) {
    char buf[32];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", d->time->year, d->time->month, d->time->day,
             d->time->hour, d->time->minute, d->time->second);
    x.time = buf;
  }
  x.number = d->dump_num;
  x.classes = d->klass_count;
  x.word_size = d->word_size;
  if (sizes) {
    for (const ClassSizeEntry &r : sizes->rows) {
      x.objects += r.object_count;
      // Widening to 64 bits before multiplying keeps large heaps from wrapping; e.g. 1000 words
      // with 8-byte words add 8000 bytes.
      x.bytes += static_cast<uint64_t>(r.total_words) * d->word_size;
      // names, kinds and words are parallel vectors with one entry per row, read together by index
      // in write.
      x.names.push_back(r.name_index);
      x.kinds.push_back(r.row_kind);
      x.words.push_back(r.total_words);
    }
  }
  dumps.push_back(std::move(x));
}

// Returns whatever pl_file_write_all returns; the page is built fully in memory first, so nothing
// is written until it is complete.
int HtmlReport::write() const {
  const size_t n = dumps.size();
  std::string o;
  o.reserve(1 << 16);
  o += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n"
       "<title>heapaudit leak report</title>\n<style>\n";
  o += kStyle;
  o += "</style>\n</head>\n<body>\n<h1>heapaudit leak report</h1>\n";
  o += "<p class=\"sub\">" + std::to_string(n) + (n == 1 ? " heap dump" : " heap dumps");
  // The range is taken from the first and last dump in the order they were added, not from sorted
  // times.
  if (n)
    o += ", " + html_escape(dumps.front().time) + " to " + html_escape(dumps.back().time);
  o += "</p>\n<nav><a href=\"#series\">Series</a><a href=\"#growth\">Growth</a><a href=\"#results\">Leak "
       "detection</a><a href=\"#run\">The run</a></nav>\n";

  // The series.
  o += "<section id=\"series\"><h2>The series</h2>\n<table id=\"series-table\"><tr><th>#</th><th>file</th>"
       "<th>time</th><th class=\"num\">dump number</th><th class=\"num\">objects</th><th class=\"num\">total "
       "size</th><th class=\"num\">classes</th></tr>\n";
  for (size_t i = 0; i < n; ++i) {
    const Dump &d = dumps[i];
    o += "<tr><td>" + std::to_string(i + 1) + "</td><td class=\"name\">" + html_escape(d.file) + "</td><td>" +
         html_escape(d.time) + "</td><td class=\"num\">" + std::to_string(d.number) + "</td><td class=\"num\">" +
         fs_number(d.objects) + "</td><td class=\"num\">" + fs_number(d.bytes) + " B</td><td class=\"num\">" +
         std::to_string(d.classes) + "</td></tr>\n";
  }
  o += "</table></section>\n";

  // Growth: the total, and the rows that grew most from the first dump to the last.
  struct Grown {
    std::string label;
    std::vector<uint64_t> values;
    int64_t growth;
  };
  // Rows are matched across dumps by (name index, row kind). Each vector is sized to the dump
  // count, so a dump lacking a row reads 0 there, and rows repeated in one dump add together.
  std::map<std::pair<int32_t, uint32_t>, std::vector<uint64_t>> by_row;
  for (size_t i = 0; i < n; ++i)
    for (size_t r = 0; r < dumps[i].names.size(); ++r) {
      std::vector<uint64_t> &v = by_row[{dumps[i].names[r], dumps[i].kinds[r]}];
      v.resize(n);
      v[i] += dumps[i].words[r] * dumps[i].word_size;
    }
  std::vector<Grown> grown;
  for (auto &[key, values] : by_row) {
    // Growth is last minus first. With a single dump every row is kept, since the growth filter
    // applies only when there are two or more dumps.
    int64_t g = static_cast<int64_t>(values.back()) - static_cast<int64_t>(values.front());
    if (n > 1 && g <= 0)
      continue;
    std::string label = fs_name(key.first);
    if (key.second == ROW_CLASS)
      label += " (class)";
    grown.push_back(Grown{label, values, g});
  }
  // A stable sort keeps rows with equal growth in map key order, so the chosen rows are repeatable
  // from run to run.
  std::stable_sort(grown.begin(), grown.end(), [](const Grown &a, const Grown &b) { return a.growth > b.growth; });
  // At most eight lines, fewer than the ten colours, so no two lines in this chart share a colour.
  if (grown.size() > 8)
    grown.resize(8);
  o += "<section id=\"growth\"><h2>Growth</h2>\n<div class=\"row\">\n";
  std::vector<Line> total(1);
  total[0].label = "total heap";
  for (const Dump &d : dumps)
    total[0].values.push_back(d.bytes);
  // The total chart is always drawn, even with no dumps, in which case it has axes and grid but no
  // points.
  fs_chart(o, "Total heap size per dump", total, n);
  std::vector<Line> top;
  for (const Grown &g : grown)
    top.push_back(Line{g.label, g.values});
  if (!top.empty())
    fs_chart(o, "Classes that grew most, size per dump", top, n);
  o += "</div>\n";
  std::string head = "<table id=\"growth-data\"><caption>The charts' data: bytes per dump</caption><tr><th>class</th>";
  for (size_t i = 0; i < n; ++i)
    head += "<th class=\"num\">dump " + std::to_string(i + 1) + "</th>";
  head += "</tr>\n";
  // Appends one data-table row of comma-grouped byte values, one cell per dump.
  auto row = [&](const std::string &label, const std::vector<uint64_t> &v) {
    o += "<tr><td class=\"name\">" + html_escape(label) + "</td>";
    for (uint64_t x : v)
      o += "<td class=\"num\">" + fs_number(x) + "</td>";
    o += "</tr>\n";
  };
  o += "<div class=\"row\"><div>\n" + head;
  row("total heap", total[0].values);
  for (const Grown &g : grown)
    row(g.label, g.values);
  o += "</table></div>\n";
  // Only regions with diff rows get a table; a vanished row shows no size and "(vanished)" in
  // place of its name.
  for (const LeakRegion &r : results.regions) {
    if (r.diff.empty())
      continue;
    o += std::string("<div><table class=\"diff\"><caption>Difference among all dumps") +
         (r.permanent ? " (permanent region)" : "") +
         "</caption><tr><th class=\"num\">#</th><th class=\"num\">size (words)</th><th class=\"num\">weight</th>"
         "<th>type</th><th>class</th></tr>\n";
    for (const LeakDiffRow &d : r.diff) {
      char weight[32];
      // %g prints the weight in its shortest form, e.g. 0.5 rather than 0.500000.
      snprintf(weight, sizeof weight, "%g", d.weight);
      o += "<tr><td class=\"num\">" + std::to_string(d.rank) + "</td><td class=\"num\">" +
           (d.vanished ? std::string("") : fs_number(d.words)) + "</td><td class=\"num\">" + weight + "</td><td>" +
           std::string(1, d.type) + "</td><td class=\"name\">" +
           (d.vanished ? std::string("(vanished)") : html_escape(d.name)) + "</td></tr>\n";
    }
    o += "</table></div>\n";
  }
  o += "</div></section>\n";

  // Leak detection, in the order of the text report.
  o += "<section id=\"results\"><h2>Leak detection</h2>\n";
  // This notice appears only when neither regions nor class references were produced.
  if (results.regions.empty() && !results.class_refs)
    o += "<p>No leak detection was asked for (-detectk).</p>\n";
  for (const std::string &n : results.notes)
    o += "<p class=\"note\">" + html_escape(n) + "</p>\n";
  for (const LeakRegion &r : results.regions) {
    o += std::string("<h3>") + (r.permanent ? "Permanent region" : "Whole heap") + "</h3>\n";
    // A region marked none gets a single line and skips its detections, even if any were recorded.
    if (r.none) {
      o += std::string("<p class=\"none\">No memory leak in ") + (r.permanent ? "the permanent region" : "the heap") +
           ": no class grew.</p>\n";
      continue;
    }
    for (const LeakDetection &det : r.detections) {
      o += "<h3>" + html_escape(det.kind) + (r.permanent ? " (permanent region)" : "") + "</h3>\n";
      o += "<ol class=\"results\" data-kind=\"" + html_escape(det.kind) + "\">\n";
      for (const LeakResult &res : det.results)
        fs_result(o, res);
      o += "</ol>\n";
    }
  }
  if (results.class_refs)
    o += "<h3>Class references</h3>\n<pre>" + html_escape(results.class_refs_text) + "</pre>\n";
  o += "</section>\n";

  // The run.
  o += "<section id=\"run\"><h2>The run</h2>\n<dl><dt>command</dt><dd class=\"name\">" + html_escape(command_line) +
       "</dd>";
  if (!environment.empty()) {
    o += "<dt>environment</dt><dd class=\"name\">";
    for (size_t i = 0; i < environment.size(); ++i) {
      o += (i ? "<br/>" : "");
      o += html_escape(environment[i]);
    }
    o += "</dd>";
  }
  o += "</dl>\n";
  if (!phases.empty()) {
    // Each phase lasts until the next one starts, and the last until now. Example: starts at 0,
    // 400 and 1000 ms with now at 1600 give 0.400, 0.600 and 0.600 seconds and bars of 25, 37.5
    // and 37.5 percent.
    uint64_t end = pl_monotonic_ms();
    // The floor of 1 ms keeps the percentage divisor nonzero when everything ran within the same
    // millisecond.
    uint64_t whole = std::max<uint64_t>(1, end - phases.front().start_ms);
    o += "<table id=\"phases\"><caption>Phase times</caption><tr><th>phase</th><th class=\"num\">seconds</th>"
         "<th></th></tr>\n";
    for (size_t i = 0; i < phases.size(); ++i) {
      uint64_t stop = i + 1 < phases.size() ? phases[i + 1].start_ms : end;
      uint64_t ms = stop - phases[i].start_ms;
      o += "<tr><td>" + html_escape(phases[i].name) + "</td><td class=\"num\">" + fs_fixed(ms / 1000.0, 3) +
           "</td><td><span class=\"bar\" style=\"display:inline-block;width:200px\"><span style=\"width:" +
           fs_fixed(100.0 * static_cast<double>(ms) / static_cast<double>(whole), 1) + "%\"></span></span></td></tr>\n";
    }
    o += "</table>\n";
  }
  if (warnings.empty()) {
    o += "<p>No warnings.</p>\n";
  } else {
    o += "<ul class=\"warn\">";
    for (const std::string &w : warnings)
      o += "<li>" + html_escape(w) + "</li>";
    o += "</ul>\n";
  }
  o += "</section>\n</body>\n</html>\n";

  // The page is written in one call, so the file holds either the whole report or whatever
  // pl_file_write_all leaves on failure.
  return pl_file_write_all(path.c_str(), o.data(), o.size());
}
