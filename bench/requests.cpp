// SPDX-License-Identifier: MIT
#include "requests.h"

#include <stdexcept>

namespace geo_bench {

// Describes the programs to compare as ready commands, and judges what a run of one did.
// make_variants() ties each command to the exact output it must write and, for one variant, to a
// store it must change. Around each run the caller goes through prepare_run(), run() and
// check_run() in that order: the first puts the store back, the last throws on a deviation, so
// that a wrong answer is not taken for a fast one. The expected XML comes from files in the
// benchmark's source directory.
const std::string kWriteQuery = "lat=4530.5&lng=01200.25&heading=90&text=on%20the%20road"
                                "&valid_pos=true&valid_heading=true";

namespace {

// Part of the byte-for-byte comparison, so the order of the lines, the bare \n ends and the
// closing blank line all matter.
const std::string kHeader = "Cache-Control: no-cache, no-store, max-age=0\n"
                            "Pragma: no-cache\n"
                            "Expires: Thu, 01 Dec 1994 16:00:00 GMT\n"
                            "Content-Type: application/xml\n"
                            "\n";

// What lighttpd gives a CGI, less the client's own headers.
std::vector<std::string>
cgi_environment(const Setup &setup, const std::string &script, const std::string &query)
{
  // This is the child's whole environment, as nothing is inherited from the benchmark; a variable
  // that a program needs has to be listed here.
  return {"GATEWAY_INTERFACE=CGI/1.1",
          "SERVER_PROTOCOL=HTTP/1.1",
          "REQUEST_METHOD=GET",
          "SCRIPT_NAME=/" + script,
          "QUERY_STRING=" + query,
          "PATH=/usr/bin:/bin",
          "DBUS_SYSTEM_BUS_ADDRESS=" + setup.bus_address,
          "GEO_STORE=" + setup.store_path};
}

Command
cgi_command(const Setup &setup, const std::string &path, const std::string &query)
{
  // "/a/b/get.cgi" gives "get.cgi". Without a slash rfind returns npos, and adding 1 wraps it to
  // 0, which keeps the whole string.
  std::string script = path.substr(path.rfind('/') + 1);
  return {path, {path}, cgi_environment(setup, script, query)};
}

} // namespace

std::string
kind_name(Kind kind)
{
  return kind == Kind::read ? "read" : "write";
}

std::string
success_body(Kind kind)
{
  // The file is read anew on each call, and read_file() throws when it is missing.
  return read_file(std::string(GEO_BENCH_SOURCE_DIR) +
                   (kind == Kind::read ? "/read-response.xml" : "/write-response.xml"));
}

std::string
success_output(Kind kind)
{
  return kHeader + success_body(kind);
}

// The report finds its rows by the program names set here, so a changed name must be changed there
// too.
std::vector<Variant>
make_variants(const Setup &setup)
{
  const std::string cgi_dir = GEO_BENCH_CGI_DIR;
  const std::string shell_dir = std::string(GEO_BENCH_SOURCE_DIR) + "/shell";
  const std::string floor = GEO_BENCH_FLOOR;
  // The floor is expected to write nothing to standard output, hence the empty strings in the list
  // below.
  Command floor_read{floor, {floor, "read"}, cgi_environment(setup, "floor", "")};
  Command floor_write{floor, {floor, "write"}, cgi_environment(setup, "floor", kWriteQuery)};
  // The way get.cgi made its proxy before: GIO loads the properties and connects the signals.
  Command old_read{floor, {floor, "--old-proxy", "read"}, cgi_environment(setup, "floor", "")};
  Command old_write{
      floor, {floor, "--old-proxy", "write"}, cgi_environment(setup, "floor", kWriteQuery)};
  // The store's path as an extra argument is all that sets this command apart from the plain floor
  // write.
  Command floor_store{
      floor, {floor, "write", setup.store_path}, cgi_environment(setup, "floor", kWriteQuery)};
  // The write request gives its coordinates in degrees and minutes (notation 1); this store
  // holds degrees (0), so that every run saves it.
  Setup save_setup = setup;
  // Only the path differs from the other setup. With a shared store, this variant would change
  // what the other writes find.
  save_setup.store_path = setup.save_store_path;
  // The first text is what prepare_run() restores, the second what check_run() demands afterwards;
  // if they were equal, a run that saved nothing would pass.
  StoreChange new_notation{setup.save_store_path, "[ISO_FORMAT]\nformat=0\n",
                           "[ISO_FORMAT]\nformat=1\n"};
  // The alternative's own unavoidable part: the one bus call of its read, alone.
  Command gdbus{"/usr/bin/gdbus",
                {"gdbus", "call", "--system", "--dest", "com.kelm.GeoLocation1", "--object-path",
                 "/com/kelm/GeoLocation1", "--method", "org.freedesktop.DBus.Properties.GetAll",
                 "com.kelm.GeoLocation1"},
                cgi_environment(setup, "gdbus", "")};
  // The write query's values as the bus gives them: 4530.5 is 45 degrees 30.5 minutes, 45 +
  // 30.5/60 = 45.50833, and 01200.25 is 12 + 0.25/60 = 12.0041667. The service must therefore hold
  // this position before the reads are checked.
  const std::string get_all_reply =
      "({'longitude': <12.004166666666666>, 'latitude': <45.508333333333333>, "
      "'heading': <90.0>, 'text': <'on the road'>, 'valid_pos': <true>, "
      "'valid_heading': <true>},)\n";

  // The bare true after an expected output sets whole_job, for the scripts that start programs of
  // their own. The false in the new notation's entry is there only to reach store_change, the
  // field after it.
  return {
      {Kind::read, "get.cgi", cgi_command(setup, cgi_dir + "/get.cgi", ""),
       success_output(Kind::read)},
      {Kind::read, "floor", floor_read, ""},
      {Kind::read, "floor, old proxy", old_read, ""},
      {Kind::read, "shell", cgi_command(setup, shell_dir + "/get.sh", ""),
       success_output(Kind::read), true},
      {Kind::read, "gdbus call", gdbus, get_all_reply},
      {Kind::write, "set.cgi", cgi_command(setup, cgi_dir + "/set.cgi", kWriteQuery),
       success_output(Kind::write)},
      {Kind::write, "floor", floor_write, ""},
      {Kind::write, "floor, old proxy", old_write, ""},
      {Kind::write, "floor+store", floor_store, ""},
      {Kind::write, "set.cgi, new notation",
       cgi_command(save_setup, std::string(GEO_BENCH_SAVE_CGI_DIR) + "/set.cgi", kWriteQuery),
       success_output(Kind::write), false, new_notation},
      {Kind::write, "shell", cgi_command(setup, shell_dir + "/set.sh", kWriteQuery),
       success_output(Kind::write), true},
  };
}

void
prepare_run(const Variant &variant)
{
  // Variants without a store change need no preparation, so calling this before every run is fine.
  if (variant.store_change)
    replace_file_durably(variant.store_change->path, variant.store_change->before);
}

void
check_run(const Variant &variant, const Run &run)
{
  // The standard error text is not compared, only quoted in the message to help find the cause.
  if (run.status != 0 || run.out != variant.expected)
    throw std::runtime_error(kind_name(variant.kind) + " " + variant.program + " exited with " +
                             std::to_string(run.status) + " and wrote:\n" + run.out +
                             "\ninstead of:\n" + variant.expected + "\nits messages:\n" + run.err);
  if (!variant.store_change)
    return;
  // Correct output alone does not prove that the save took place, so the file itself is compared
  // as well.
  std::string stored = read_file(variant.store_change->path);
  if (stored != variant.store_change->after)
    throw std::runtime_error(kind_name(variant.kind) + " " + variant.program +
                             " left its store holding:\n" + stored + "instead of:\n" +
                             variant.store_change->after);
}

} // namespace geo_bench
