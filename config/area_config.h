// The area configuration file: one line per area with its conference number,
// the base path of its Squish area and the packet id that names reply files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file/file.h"

namespace tobrane {

struct AreaEntry {
  int32_t number = 0;     // conference number
  std::string path;       // base path of the Squish area
  std::string packet_id;  // at most 8 characters, no directory separator
};

// Every legal definition in file order, duplicates kept.
using AreaList = std::vector<AreaEntry>;

// What load_areas made of the file; the entry point puts it in words.
enum LoadAreasResult : int {
  LOAD_AREAS_OK = 0,         // the list is complete
  LOAD_AREAS_CANT_OPEN = 1,  // the file cannot be opened; areas untouched
  LOAD_AREAS_ILLEGAL = 2,    // an illegal definition; areas hold the definitions before it
};

// Reads file_name, opened through env, into areas (empty on entry).
LoadAreasResult load_areas(AreaList& areas, const char* file_name, FileEnv& env);

// Removes blanks and tabs at the start, and line feeds, blanks and tabs at
// the end of a line.
void trim_line(std::string& line);

// Converts a configuration number: optional sign, at least one digit, stop at
// the first non-digit, unsigned 32-bit with "-" negating modulo 2^32, and any
// value above 4294967295 giving -1. False when no digit was converted.
bool parse_area_number(const std::string& field, int32_t& number);

void free_areas(AreaList& areas);

}  // namespace tobrane
