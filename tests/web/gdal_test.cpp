// SPDX-License-Identifier: MIT
// The read's GeoJSON Feature as map tools open it by URL (get.cgi?f=geojson): GDAL's ogrinfo
// and ogr2ogr, as QGIS's "Add Vector Layer" over HTTP uses them, read the point and every
// property through lighttpd (get.cgi as a CGI) and nginx (get.cgi resident).

#include "harness.h"
#include "ogr_features.h"
#include "web_server.h"

#include <glib.h>
#include <glib/gstdio.h>

namespace geo_test {
namespace {

struct ToolRun
{
  bool ok = false;
  std::string out, err;
};

// One GDAL tool, with no proxy whatever the environment says and GDAL's own Accept header.
ToolRun
run_tool(const std::vector<std::string> &args)
{
  std::vector<const gchar *> argv;
  for (const std::string &arg : args)
    argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  g_auto(GStrv) env = g_get_environ();
  for (const char *name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                           "all_proxy", "GDAL_HTTP_HEADERS", "GDAL_HTTP_PROXY"})
    env = g_environ_unsetenv(env, name);
  env = g_environ_setenv(env, "NO_PROXY", "*", TRUE);
  env = g_environ_setenv(env, "no_proxy", "*", TRUE);
  g_autofree gchar *out = nullptr;
  g_autofree gchar *err = nullptr;
  gint status = 0;
  g_autoptr(GError) error = nullptr;
  ToolRun run;
  if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv.data()), env, G_SPAWN_DEFAULT, nullptr,
                    nullptr, &out, &err, &status, &error)) {
    run.err = error->message;
    return run;
  }
  run.ok = g_spawn_check_wait_status(status, nullptr);
  run.out = out != nullptr ? out : "";
  run.err = err != nullptr ? err : "";
  return run;
}

// What ogrinfo reports of the features of `source`, from its first "OGRFeature" line on.
std::string
features(const std::string &source)
{
  const ToolRun run = run_tool({GEO_OGRINFO, "-ro", "-al", source});
  EXPECT_TRUE(run.ok) << run.err;
  const size_t start = run.out.find("OGRFeature(");
  return start == std::string::npos ? run.out : run.out.substr(start);
}

class GdalReader : public WebServerTest {
protected:
  std::string url() const
  {
    return server_->url("/cgi-bin/get.cgi?f=geojson");
  }
};

// The feature as ogrinfo reports it, its number left out: a GeoPackage counts from 1.
std::string
feature(const std::string &fields_and_point)
{
  return "OGRFeature(OGRGeoJSON):N\n" + fields_and_point + "\n";
}

std::string
numbered(std::string report, const std::string &number)
{
  const std::string mark = "OGRFeature(OGRGeoJSON):" + number + "\n";
  if (report.compare(0, mark.size(), mark) == 0)
    report.replace(0, mark.size(), "OGRFeature(OGRGeoJSON):N\n");
  return report;
}

TEST_P(GdalReader, OgrinfoAndOgr2ogrReadThePointAndEveryProperty)
{
  const std::string dir = make_temp_dir("geo-gdal");
  for (const OgrFeature &c : ogr_whole_features()) {
    SCOPED_TRACE(c.properties);
    service_.reset();
    start_service(c.properties);
    write_file(store_path(), c.store);
    EXPECT_EQ(numbered(features(url()), "0"), feature(c.fields_and_point));

    const std::string package = dir + "/record.gpkg";
    g_remove(package.c_str());
    const ToolRun copy = run_tool({GEO_OGR2OGR, "-f", "GPKG", package, url()});
    EXPECT_TRUE(copy.ok) << copy.err;
    EXPECT_EQ(numbered(features(package), "1"), feature(c.fields_and_point));
  }
  remove_dir(dir);
}

INSTANTIATE_TEST_SUITE_P(Servers, GdalReader,
                         ::testing::Values(ServerKind::kLighttpd, ServerKind::kNginx),
                         [](const auto &info) { return std::string(server_name(info.param)); });

} // namespace
} // namespace geo_test
