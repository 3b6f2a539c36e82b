// SPDX-License-Identifier: MIT
#pragma once

// The requests the benchmark measures: get.cgi's read and write, the floor (only the bus work
// either must do; for the write also with the store's file work), the shell-script
// alternative, a lone `gdbus call` (the part of the shell's read that no program can skip)
// and set.cgi sent another notation than the stored one, so that it saves the store.

#include "process.h"

#include <optional>
#include <string>
#include <vector>

namespace geo_bench {

enum class Kind
{
  read,
  write,
};

// A store that every run of a variant finds holding `before` and must leave holding `after`.
struct StoreChange
{
  std::string path;
  std::string before;
  std::string after;
};

struct Variant
{
  Kind kind;
  std::string program;    // the table's name for it
  Command command;        // run as a web server runs a CGI
  std::string expected;   // its whole standard output, byte for byte
  bool whole_job = false; // it starts programs of its own, whose cost is its cost too
  std::optional<StoreChange> store_change = std::nullopt; // a store it changes
};

// Where the requests find the bus and the stores: the one the write request's notation is
// already in, and the one of the variant that changes it.
struct Setup
{
  std::string bus_address;
  std::string store_path;
  std::string save_store_path;
};

// The write request of the benchmark: all six parameters.
extern const std::string kWriteQuery;

std::string kind_name(Kind kind);
// The success document (with the header block) a request of this kind answers with.
std::string success_output(Kind kind);
// Only the document, as a web client receives it.
std::string success_body(Kind kind);

std::vector<Variant> make_variants(const Setup &setup);

// Before a run, outside what is timed or counted: puts back the store the variant must find,
// durably, as a save long ago would have left it on disk.
void prepare_run(const Variant &variant);

// Throws unless the run ended with status 0, wrote exactly what the variant must write and
// left its store as it must.
void check_run(const Variant &variant, const Run &run);

} // namespace geo_bench
