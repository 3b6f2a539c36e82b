#include "geo_types.h"

G_DEFINE_QUARK(geolocation-cgi, geo_error)
