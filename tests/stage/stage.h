// SPDX-License-Identifier: MIT
#pragma once

// A stage: a private directory, which the web server's users may enter, holding a copy of the
// tested get.cgi (and set.cgi beside it) whose store is the stage's own. A test run that
// stages its programs shares no store with another run, and needs no access to the checkout,
// which may sit in a home directory no other user may enter.
//
//   DIR/cgi/get.cgi, DIR/cgi/set.cgi    the copy, 0755
//   DIR/store/                          its store directory, 0777 (empty)

#include <string>

namespace geo_test {

// Stages `cgi` (a build of the test variant, of any architecture) in `dir`, which exists.
// Returns an empty string, or why it failed.
std::string stage_cgi(const std::string &cgi, const std::string &dir);

// The staged programs' directory, their store directory, and their store file's path exactly
// as the programs name it (in their error messages too): the store directory padded with "/"
// to the length of the build's. Empty when the stage's store directory is longer than that.
std::string stage_cgi_dir(const std::string &dir);
std::string stage_store_dir(const std::string &dir);
std::string stage_store_path(const std::string &dir);
// Its settings file and its stream slots' directory (which the tests make), beside the store
// directory and named through it, as the programs name them.
std::string stage_settings_path(const std::string &dir);
std::string stage_slot_dir(const std::string &dir);
// Gives the slots' directory `slots` and every file in it to the user `uid` (and that user's
// group), the directory mode 0700, as installed for the user that runs get.cgi: get.cgi uses
// no directory that others may write to. An empty string, or why it failed.
std::string stage_give_slot_dir(const std::string &slots, uid_t uid);

// As root: an empty string when each of the users the tests run programs as (nobody, and
// www-data for the web servers) can run the staged programs and write their store; otherwise
// one line saying why not and what to do. Not as root: an empty string.
std::string stage_reachable(const std::string &dir);

} // namespace geo_test
