// The class reference detection: class names loaded by several class
// objects, and the unambiguous chains of holders that keep each alive.
#pragma once
#include <string>

class HeapDumpDataSet;
class StrongComponentSet;

// Its report is appended to *out.
void detect_class_references(HeapDumpDataSet *set, StrongComponentSet *cs, std::string *out);
