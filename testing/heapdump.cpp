/*
 * Builds test heap dumps through an HdWriter, either from a line-oriented text description or from
 * a seeded generator, and produces such a text for a chain of linked objects. hd_from_text reads
 * each line as a record kind followed by key=value fields and bare words, requires exactly one
 * header before any other record, and hands each record to the writer. A Parser for each line
 * keeps the line's first error message. Records go to a local writer that is copied to the caller
 * only when every line parsed, so a failure leaves *out untouched. hd_synthetic writes directly to
 * the caller's writer, and the same settings and seed give the same records.
 */
#include "heapdump.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

// --- the text description ---

namespace {

struct Line {
  std::string kind;
  // Key=value words by key; a repeated key keeps its last value.
  std::map<std::string, std::string> fields;
  std::vector<std::string> words; // those without '='
  std::string rest;               // the line after the kind, for name texts
};

// Parses with base 0, so "0x10", "16" and "020" all give 16. The whole text must be consumed, and
// an empty text fails.
bool fs_number(const std::string &s, uint64_t *out) {
  if (s.empty())
    return false;
  char *end = nullptr;
  *out = strtoull(s.c_str(), &end, 0);
  return *end == '\0';
}

// Splits at every separator and keeps empty pieces: "a,,b" gives three items and "a," gives "a"
// plus an empty item, but an empty text gives no items at all.
std::vector<std::string> fs_split(const std::string &s, char sep) {
  std::vector<std::string> out;
  if (s.empty())
    return out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// Reads typed values from one parsed line. The first failure is stored in *error and clears ok;
// later failures keep that first message. Values are still returned after a failure, so callers
// test ok before writing.
struct Parser {
  const Line &l;
  std::string *error;
  bool ok = true;

  // An absent key gives the default; a malformed value fails the line.
  uint64_t num(const char *key, uint64_t deflt = 0) {
    auto it = l.fields.find(key);
    if (it == l.fields.end())
      return deflt;
    uint64_t v = 0;
    if (!fs_number(it->second, &v))
      fail(std::string("bad number for ") + key);
    return v;
  }
  // A list of items, each of parts numbers separated by ':'.
  std::vector<std::vector<uint64_t>> list(const char *key, size_t parts) {
    std::vector<std::vector<uint64_t>> out;
    auto it = l.fields.find(key);
    if (it == l.fields.end())
      return out;
    for (const std::string &item : fs_split(it->second, ',')) {
      std::vector<std::string> p = fs_split(item, ':');
      std::vector<uint64_t> v(parts);
      // An item with the wrong number of parts ends the list, returning the items read so far. A
      // bad number inside an item fails the line but the item is still kept. Example: "0x200:1:4"
      // with three parts gives {0x200, 1, 4}.
      if (p.size() != parts) {
        fail(std::string("bad item in ") + key);
        return out;
      }
      for (size_t i = 0; i < parts; ++i)
        if (!fs_number(p[i], &v[i]))
          fail(std::string("bad number in ") + key);
      out.push_back(v);
    }
    return out;
  }
  std::vector<uint64_t> ids(const char *key) {
    std::vector<uint64_t> out;
    for (auto &v : list(key, 1))
      out.push_back(v[0]);
    return out;
  }
  void fail(const std::string &what) {
    if (ok)
      *error = what;
    ok = false;
  }
};

// Returns false for blank and comment-only lines, which the caller skips. Text from '#' on is a
// comment, except on lines that start with "name" in the first column, so a name text can contain
// '#'.
bool fs_parseLine(const std::string &raw, Line *l) {
  std::string s = raw;
  size_t hash = s.find('#');
  if (hash != std::string::npos && s.compare(0, 4, "name") != 0)
    s.resize(hash);
  std::istringstream in(s);
  if (!(in >> l->kind))
    return false;
  // rest is everything after the kind word, spaces included, so a name text keeps its spaces.
  size_t after = s.find(l->kind) + l->kind.size();
  l->rest = s.substr(after);
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos)
      l->words.push_back(word);
    else
      l->fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return true;
}

// Maps the root kinds accepted in a root record's kind field to the writer's root constants.
const std::map<std::string, int> fs_rootKinds = {
    {"jni_global", HD_ROOT_JNI_GLOBAL},     {"jni_local", HD_ROOT_JNI_LOCAL},
    {"java_frame", HD_ROOT_JAVA_FRAME},     {"native_stack", HD_ROOT_NATIVE_STACK},
    {"sticky_class", HD_ROOT_STICKY_CLASS}, {"thread_block", HD_ROOT_THREAD_BLOCK},
    {"monitor_used", HD_ROOT_MONITOR_USED},
};

// Defaults when a field is absent: 32 bits, version 2, level 0, mode 1, dump number 1. time must
// be six numbers, as in 2009-04-20T01:20:03, and tenured or perm must be a start-end pair such as
// 0x10000000-0x80000000. The header reaches the writer only when every field parsed.
bool fs_header(Parser &p, const Line &l, HdWriter *w) {
  HdHeader h;
  uint64_t bits = p.num("bits", 32);
  if (bits != 32 && bits != 64)
    p.fail("bits must be 32 or 64");
  h.wide = bits == 64;
  h.version = static_cast<int>(p.num("version", 2));
  h.level = static_cast<int>(p.num("level", 0));
  h.mode_count = static_cast<int>(p.num("mode", 1));
  h.dump_number = static_cast<int>(p.num("num", 1));
  auto t = l.fields.find("time");
  if (t != l.fields.end() && sscanf(t->second.c_str(), "%d-%d-%dT%d:%d:%d", &h.year, &h.month, &h.day, &h.hour,
                                    &h.minute, &h.second) != 6)
    p.fail("bad time");
  // The key's first letter tells the two keys apart and chooses which start and end fields the
  // pair fills.
  for (const char *key : {"tenured", "perm"}) {
    auto it = l.fields.find(key);
    if (it == l.fields.end())
      continue;
    std::vector<std::string> r = fs_split(it->second, '-');
    uint64_t a = 0, b = 0;
    if (r.size() != 2 || !fs_number(r[0], &a) || !fs_number(r[1], &b))
      p.fail(std::string("bad range for ") + key);
    (key[0] == 't' ? h.tenured_start : h.perm_start) = a;
    (key[0] == 't' ? h.tenured_end : h.perm_end) = b;
  }
  if (p.ok)
    hd_header(w, h);
  return p.ok;
}

bool fs_record(Parser &p, const Line &l, HdWriter *w) {
  const std::string &k = l.kind;
  // age is read for every record kind and defaults to 0; only class, instance, objarray and
  // primarray use it.
  int age = static_cast<int>(p.num("age"));
  if (k == "age") {
    uint64_t v = 0;
    // An age record takes its value as one bare word, as in "age 3".
    if (l.words.size() != 1 || !fs_number(l.words[0], &v))
      p.fail("bad age");
    if (p.ok)
      hd_dump_age(w, static_cast<int>(v));
  } else if (k == "series") {
    uint64_t id = p.num("id");
    if (id == 0)
      p.fail("a series without its id");
    if (p.ok)
      hd_series(w, id);
  } else if (k == "name") {
    // The text is everything after the first "text=" up to the end of the line, so text must be
    // the last field: "name id=0x10 text=Holder" gives 0x10 the text Holder.
    size_t at = l.rest.find("text=");
    if (at == std::string::npos)
      p.fail("name without text");
    uint64_t id = p.num("id");
    if (p.ok)
      hd_name(w, id, l.rest.substr(at + 5));
  } else if (k == "class") {
    HdClass c;
    c.age = age;
    c.id = p.num("id");
    c.super = p.num("super");
    c.loader = p.num("loader");
    c.signers = p.num("signers");
    c.domain = p.num("domain");
    c.name = p.num("name");
    c.source = p.num("source");
    c.instance_size = static_cast<int32_t>(p.num("isize"));
    c.class_size = static_cast<uint32_t>(p.num("ksize"));
    // fields items are two numbers and statics items four, each item's numbers joined by ':' and
    // items separated by ','.
    for (auto &f : p.list("fields", 2))
      c.fields.push_back({f[0], f[1]});
    for (auto &s : p.list("statics", 4))
      c.statics.push_back({s[0], s[1], static_cast<int>(s[2]), s[3]});
    if (p.ok)
      hd_class(w, c);
  } else if (k == "instance") {
    uint64_t id = p.num("id"), cls = p.num("class");
    std::vector<uint64_t> v = p.ids("values");
    if (p.ok)
      hd_instance(w, age, id, cls, v);
  } else if (k == "objarray") {
    uint64_t id = p.num("id"), cls = p.num("class");
    std::vector<uint64_t> e = p.ids("elements");
    if (p.ok)
      hd_obj_array(w, age, id, cls, e);
  } else if (k == "primarray") {
    uint64_t id = p.num("id"), cls = p.num("class"), type = p.num("type", HD_TYPE_INT), len = p.num("length");
    if (p.ok)
      hd_prim_array(w, age, id, cls, static_cast<int>(type), static_cast<uint32_t>(len));
  } else if (k == "root") {
    auto it = l.fields.find("kind");
    // When kind is missing or unknown the iterator is the end, but the line has already failed, so
    // it is dereferenced only when ok.
    auto kind = it == l.fields.end() ? fs_rootKinds.end() : fs_rootKinds.find(it->second);
    if (kind == fs_rootKinds.end())
      p.fail("unknown root kind");
    uint64_t obj = p.num("obj"), other = p.num("other"), frame = p.num("frame");
    if (p.ok)
      hd_root(w, kind->second, obj, other, static_cast<uint32_t>(frame));
  } else if (k == "method") {
    uint64_t id = p.num("id"), cls = p.num("class"), name = p.num("name");
    if (p.ok)
      hd_method(w, id, cls, name);
  } else if (k == "sizes") {
    std::vector<HdClassSize> s;
    // Each sizes item is an id and two 32-bit numbers, as in 0x210:6:36 from hd_chain_text for six
    // links.
    for (auto &v : p.list("list", 3))
      s.push_back({v[0], static_cast<uint32_t>(v[1]), static_cast<uint32_t>(v[2])});
    if (p.ok)
      hd_class_sizes(w, s);
  } else if (k == "trace") {
    uint64_t env = p.num("env");
    std::vector<HdFrame> f;
    for (auto &v : p.list("frames", 2))
      f.push_back({static_cast<uint32_t>(v[0]), v[1]});
    if (p.ok)
      hd_call_trace(w, env, f);
  } else if (k == "raw") {
    // raw bytes are written as they are read, before ok is checked; after a failure hd_from_text
    // discards the whole local writer anyway.
    for (uint64_t b : p.ids("bytes"))
      hd_u8(w, static_cast<uint32_t>(b));
  } else {
    p.fail("unknown record " + k);
  }
  return p.ok;
}

} // namespace

bool hd_from_text(const std::string &text, HdWriter *out, std::string *error) {
  HdWriter w;
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  bool seenHeader = false;
  while (std::getline(in, raw)) {
    ++number;
    Line l;
    if (!fs_parseLine(raw, &l))
      continue;
    Parser p{l, error};
    bool ok;
    if (l.kind == "header") {
      // A second header is not parsed, and its message is the one reported.
      ok = !seenHeader && fs_header(p, l, &w);
      if (seenHeader)
        *error = "a second header";
      seenHeader = true;
    } else if (!seenHeader) {
      *error = "the first record must be the header";
      ok = false;
    } else {
      ok = fs_record(p, l, &w);
    }
    if (!ok) {
      *error = "line " + std::to_string(number) + ": " + *error;
      return false;
    }
  }
  // An empty text, or one with only blank and comment lines, fails with "no header".
  if (!seenHeader) {
    *error = "no header";
    return false;
  }
  *out = w;
  return true;
}

// --- synthetic heaps ---

void hd_synthetic(const HdSynthetic &s, HdWriter *w) {
  // The header puts classes in the perm range starting at 0x08000000 and objects in the tenured
  // range starting at 0x10000000, matching classBase and objBase below. The second field varies
  // with the dump number.
  HdHeader h;
  h.wide = s.wide;
  h.dump_number = s.dump_number;
  h.level = s.level;
  h.second = s.dump_number % 60;
  h.tenured_start = 0x10000000;
  h.tenured_end = 0x80000000;
  h.perm_start = 0x08000000;
  h.perm_end = 0x10000000;
  hd_header(w, h);
  // The dump age is the dump number, or 1 when the dump number is not positive.
  hd_dump_age(w, s.dump_number > 0 ? s.dump_number : 1);
  const uint64_t nameBase = 0x01000000, classBase = 0x08000000, objBase = 0x10000000;
  // Zero classes are raised to one, so the modulo by classes below never divides by zero.
  uint32_t classes = s.classes ? s.classes : 1;
  for (uint32_t c = 0; c < classes; ++c) {
    // Class c is named at nameBase+c, and the field names follow all class names at
    // nameBase+classes+c.
    hd_name(w, nameBase + c, "synthetic.Class" + std::to_string(c));
    hd_name(w, nameBase + classes + c, "ref" + std::to_string(c));
  }
  for (uint32_t c = 0; c < classes; ++c) {
    HdClass k;
    k.age = 0;
    // Class ids are 8 apart. Every class except the first has class 0 as its super. Each class has
    // fanout fields named ref0, ref1 and so on, cycling when fanout exceeds classes.
    k.id = classBase + c * 8;
    k.super = c ? classBase : 0;
    k.name = nameBase + c;
    k.instance_size = 2 + static_cast<int32_t>(s.fanout);
    k.class_size = 12;
    for (uint32_t f = 0; f < s.fanout; ++f)
      k.fields.push_back({nameBase, nameBase + classes + (f % classes)});
    hd_class(w, k);
  }
  // A small linear generator: the same seed gives the same heap.
  uint64_t x = s.seed ? s.seed : 1;
  auto next = [&x]() {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes the top 31 bits of the 64-bit state.
    return static_cast<uint32_t>(x >> 33);
  };
  uint32_t growing = s.growing_classes < classes ? s.growing_classes : classes;
  // Each dump after the first adds growth objects for every growing class: 2 growing classes,
  // growth 10 and dump 3 add 40 objects to the base. When no class grows, extra is 0, so the
  // modulo by growing below never runs.
  uint32_t extra = growing * s.growth * static_cast<uint32_t>(s.dump_number > 0 ? s.dump_number - 1 : 0);
  uint32_t total = s.objects + extra;
  std::vector<uint64_t> values(s.fanout);
  std::vector<uint32_t> counts(classes, 0);
  for (uint32_t i = 0; i < total; ++i) {
    // Base objects take a random class; grown objects cycle through the first growing classes.
    uint32_t c = i < s.objects ? next() % classes : (i - s.objects) % growing;
    ++counts[c];
    for (uint32_t f = 0; f < s.fanout; ++f) {
      // Object 0 has no earlier object to point at, so its fields are null. Later references pick
      // objects before i, and next() % i needs i above 0.
      if (i == 0) {
        values[f] = 0;
      } else if (s.cycle_every && i % s.cycle_every == 0 && f == 0 && i + 1 < total) {
        values[f] = objBase + (i + 1) * 16ULL; // a forward reference closes a cycle
      } else if (s.locality && i > 1 && next() % 16 != 0) {
        uint32_t back = 1 + next() % (i < s.locality ? i : s.locality);
        values[f] = objBase + (i - back) * 16ULL;
      } else {
        values[f] = objBase + (next() % i) * 16ULL;
      }
    }
    // The base population is as old as the first dump; what grew since
    // carries the age of its dump.
    int age = i < s.objects ? 1 : s.dump_number;
    // Each object's id is objBase + i × 16, so the n-th instance is found by its index alone.
    hd_instance(w, age, objBase + i * 16ULL, classBase + c * 8, values);
  }
  std::vector<HdClassSize> sizes;
  // Each class's byte total is its count times 2 + fanout, the instance size given to every class.
  for (uint32_t c = 0; c < classes; ++c)
    sizes.push_back({classBase + c * 8, counts[c], counts[c] * (2 + s.fanout)});
  hd_class_sizes(w, sizes);
  hd_root(w, HD_ROOT_STICKY_CLASS, classBase);
  hd_root(w, HD_ROOT_JNI_GLOBAL, objBase, 0x42);
  // The growth hangs off one array held by a root: a leaking list.
  if (total > s.objects) {
    std::vector<uint64_t> grown;
    for (uint32_t i = s.objects; i < total; ++i)
      grown.push_back(objBase + i * 16ULL);
    // The array takes the next free object id after the last instance and the age of the current
    // dump.
    hd_obj_array(w, s.dump_number, objBase + total * 16ULL, classBase, grown);
    hd_root(w, HD_ROOT_JNI_GLOBAL, objBase + total * 16ULL, 0x43);
  }
}

// Produces a description for hd_from_text: a holder whose head field starts a chain of d × n
// links, where each link points at the next and the last holds null. Link i has id 0x100000 + i ×
// 8 and age (i + n − 1) / n, so each dump adds n links of its own age. Example: n = 3 and d = 2
// give six links 0x100008 to 0x100030, aged 1, 1, 1, 2, 2, 2, and sizes 0x210:6:36.
std::string hd_chain_text(uint32_t n, int d) {
  uint32_t links = static_cast<uint32_t>(d) * n;
  // The header's second is 0 followed by d, and the dump number and age record are d as well.
  std::string t = "header time=2009-04-20T01:20:0" + std::to_string(d) + " num=" + std::to_string(d) + "\nage " +
                  std::to_string(d) +
                  "\nname id=0x10 text=Holder\nname id=0x11 text=LLink;\nname id=0x12 text=next\n"
                  "name id=0x13 text=Link\nname id=0x14 text=head\n"
                  "class age=1 id=0x200 name=0x10 isize=4 fields=0x11:0x14\n"
                  "class age=1 id=0x210 name=0x13 isize=6 fields=0x11:0x12\n"
                  "instance age=1 id=0x1000 class=0x200 values=0x100008\n";
  t.reserve(t.size() + links * 64);
  for (uint32_t i = 1; i <= links; ++i) {
    uint32_t id = 0x100000 + i * 8;
    // Link ids are written in decimal; fs_number's base-0 parse reads them back just like the hex
    // ids elsewhere.
    t += "instance age=" + std::to_string((i + n - 1) / n) + " id=" + std::to_string(id) + " class=0x210 values=" +
         (i == links ? std::string("0") : std::to_string(id + 8)) + "\n";
  }
  // A JNI global root holds the holder. The sizes record gives the holder class one instance of 4
  // and the link class one instance of 6 for each link.
  t += "root kind=jni_global obj=0x1000 other=0x55\nsizes list=0x200:1:4,0x210:" + std::to_string(links) + ":" +
       std::to_string(6ull * links) + "\n";
  return t;
}
