// Leak objects where dumps carry no ages (HPROF): an object of a dump
// counts as new, a leak object, when the path by which the roots first
// reach it holds more objects of its class from dump to dump.
//
// A path is named by its steps, not by object ids (an HPROF id is an
// address, which moves): the root (its rank and its object's class), then
// per reference the field's name and the class reached. Array positions
// are left out, and so is a link to an object of the holder's own class,
// so that all entries of a map, all nodes of a list or a tree share the
// path of the first one. The walk is breadth-first from the roots in root
// table order: the shortest path, and classes' statics first.
#pragma once
#include <cstdint>

class HeapDumpDataSet;

// Counts the objects of dump index by path (kept in the set). Of the last
// dump it also marks the objects whose path's count grows from each dump
// to the next with age 1; the first dump's age is 0. Returns the number
// marked (0 for other dumps).
uint32_t path_growth(HeapDumpDataSet *set, int index);

// What the report says about the rule, where it applies.
extern const char path_growth_rule[];
