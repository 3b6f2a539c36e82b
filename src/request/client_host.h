// SPDX-License-Identifier: MIT
#pragma once

#include "geo_types.h"

/* The host a client address stands for, as the streams' share per address counts it: the
 * address parsed, so that every spelling of one host is one text. An IPv4 address (and an
 * IPv4-mapped IPv6 one) in dotted form; IPv6 as its /64, "2001:db8::/64", as the shipped
 * firewall rules count it, since one host may use any address of its network; a zone id
 * dropped. An address that does not parse, or none, is "": one share for all of them. */
gchar *geo_client_host(const gchar *address);
