// SPDX-License-Identifier: MIT
// The record's GeoJSON Feature as a GeoJSON reader we did not write reads it: GDAL's ogrinfo, on
// answers captured from the program, gives back the point and every property, and a feature
// without geometry for a coordinate that is no number.

#include "harness.h"
#include "ogr_features.h"

#include <glib.h>

namespace geo_test {
namespace {

class GeoJsonReader : public E2eFronts {};
GEO_E2E_BOTH_FRONTS(GeoJsonReader);

// What ogrinfo reports of the one feature in `body`, from its "OGRFeature" line on.
std::string
ogrinfo_feature(const std::string &body)
{
  const std::string dir = make_temp_dir("geo-geojson");
  // The layer is named after the file.
  const std::string path = dir + "/record.geojson";
  g_autoptr(GError) error = nullptr;
  EXPECT_TRUE(
      g_file_set_contents(path.c_str(), body.data(), static_cast<gssize>(body.size()), &error));
  const gchar *argv[] = {GEO_OGRINFO, "-ro", "-al", "-q", path.c_str(), nullptr};
  g_autofree gchar *out = nullptr;
  g_autofree gchar *err = nullptr;
  gint status = 0;
  EXPECT_TRUE(g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                           nullptr, &out, &err, &status, &error))
      << error->message;
  remove_dir(dir);
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << err;
  const std::string report = out != nullptr ? out : "";
  const size_t start = report.find("OGRFeature(");
  return start == std::string::npos ? report : report.substr(start);
}

TEST_P(GeoJsonReader, OgrinfoReadsThePointAndTheProperties)
{
  struct Case
  {
    std::string properties; // the stand-in's
    std::string store;
    std::string feature; // as ogrinfo reports it
  };
  std::vector<Case> cases;
  for (const OgrFeature &whole : ogr_whole_features())
    cases.push_back(
        {whole.properties, whole.store, "OGRFeature(record):0\n" + whole.fields_and_point + "\n"});
  // A latitude that is no number: the feature has no geometry.
  cases.push_back({"[properties]\nlatitude=nan\nlongitude=12.5\nheading=1.5\n",
                   "[ISO_FORMAT]\nformat=0\n",
                   "OGRFeature(record):0\n"
                   "  heading (Real) = 1.5\n"
                   "  text (String) = \n"
                   "  validPosition (Integer(Boolean)) = 0\n"
                   "  validHeading (Integer(Boolean)) = 0\n"
                   "  notation (String) = DD\n"
                   "  latText (String) = nan\n"
                   "  lngText (String) = 012.500000000\n\n"});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.properties);
    service_.reset();
    start_service(c.properties);
    write_file(store_path(), c.store);
    CgiRequest request{.arg0 = "get.cgi"};
    request.env["HTTP_ACCEPT"] = "application/geo+json";
    const CgiResult result = run(request);
    ASSERT_EQ(result.out.compare(0, kGeoJsonHeader.size(), kGeoJsonHeader), 0) << result.out;
    EXPECT_EQ(ogrinfo_feature(result.out.substr(kGeoJsonHeader.size())), c.feature);
  }
}

} // namespace
} // namespace geo_test
