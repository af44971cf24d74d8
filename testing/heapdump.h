// Heap dumps for test fixtures and benchmarks: from a readable text
// description, or a synthetic heap, through the dump writer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "heapDumpWriter.h"

// Writes the dump a text description gives; on a bad line, *error names
// it and nothing is written. One record a line, fields as key=value, ids
// and numbers in C notation (0x10, 16), lists comma-separated, '#' starts
// a comment:
//   header bits=32|64 version=V level=L time=YYYY-MM-DDThh:mm:ss mode=N
//          num=N tenured=START-END perm=START-END        (first line)
//   age 3                                      (the dump's current age)
//   series id=0x1234abcd5678ef01               (the series' identity)
//   name id=0x10 text=java.util.HashMap        (text: rest of the line)
//   class age= id= super= loader= signers= domain= name= source= isize=
//         ksize= fields=SIG:NAME,... statics=SIG:NAME:TYPE:VALUE,...
//   instance age= id= class= values=V,...
//   objarray age= id= class= elements=E,...
//   primarray age= id= class= type= length=
//   root kind=jni_global|jni_local|java_frame|native_stack|sticky_class|
//        thread_block|monitor_used obj= other= frame=
//   method id= class= name=
//   sizes list=CLASS:COUNT:WORDS,...
//   trace env= frames=LINE:METHOD,...
//   raw bytes=0x..,...                          (anything, for bad files)
bool hd_from_text(const std::string &text, HdWriter *w, std::string *error);

// A synthetic heap for benchmarks: objects instances spread over classes
// classes, each holding fanout references to earlier objects (so the heap
// is a graph with some cycles through back references every cycle_every
// objects), with growing_classes classes whose instance count grows by
// growth from one dump number to the next.
struct HdSynthetic {
  uint32_t objects = 1000;
  uint32_t classes = 100;
  uint32_t fanout = 4;
  uint32_t cycle_every = 50;
  uint32_t growing_classes = 3;
  uint32_t growth = 100;
  int dump_number = 1;
  bool wide = false;
  uint32_t seed = 1;
  // References mostly to neighbours, as in a JVM's heap: with a locality
  // of L, each reference goes to one of the L objects allocated just
  // before (one in sixteen still anywhere earlier); 0 for uniformly random.
  uint32_t locality = 0;
  int level = 0; // 3: a summary type dump
};
void hd_synthetic(const HdSynthetic &s, HdWriter *w);
// Dump d (1 to 3) of the chain series, as a description: one rooted
// holder, a field to the first link, each link a field to the next; n
// links more at each dump, each with the age of the dump that added it.
std::string hd_chain_text(uint32_t n, int d);
