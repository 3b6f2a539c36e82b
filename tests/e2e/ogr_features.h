// SPDX-License-Identifier: MIT
#pragma once

// Records whose read GDAL's tools give back whole, and what ogrinfo reports of each Feature
// after its "OGRFeature(LAYER):N" line: for the tests that read it from a captured answer and
// by URL through a web server alike.

#include "harness.h"

#include <string>
#include <vector>

namespace geo_test {

struct OgrFeature
{
  std::string properties; // the stand-in's
  std::string store;
  std::string fields_and_point; // as ogrinfo reports them
};

inline std::vector<OgrFeature>
ogr_whole_features()
{
  return {
      {road_record(false), "[ISO_FORMAT]\nformat=1\n",
       "  heading (Real) = 90\n"
       "  text (String) = on the road\n"
       "  validPosition (Integer(Boolean)) = 1\n"
       "  validHeading (Integer(Boolean)) = 0\n"
       "  notation (String) = DM\n"
       "  latText (String) = 4530.5000000\n"
       "  lngText (String) = 01200.2500000\n"
       "  POINT (12.004166667 45.508333333)\n"},
      // South and west, and a text with what JSON escapes, what it carries as it is and
      // letters beyond ASCII.
      {"[properties]\nlatitude=-45.5\nlongitude=-122.25\nheading=-1.5\n"
       "text='\"caf\\u00e9\" \\\\ a/b'\nvalid_pos=true\nvalid_heading=true\n",
       "[ISO_FORMAT]\nformat=2\n",
       "  heading (Real) = -1.5\n"
       "  text (String) = \"caf\xc3\xa9\" \\ a/b\n"
       "  validPosition (Integer(Boolean)) = 1\n"
       "  validHeading (Integer(Boolean)) = 1\n"
       "  notation (String) = DMS\n"
       "  latText (String) = -453000.00000\n"
       "  lngText (String) = -1221500.00000\n"
       "  POINT (-122.25 -45.5)\n"},
  };
}

} // namespace geo_test
