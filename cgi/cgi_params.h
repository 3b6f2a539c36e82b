// SPDX-License-Identifier: MIT
#pragma once

/* The CGI parameter library: captures the request once, then answers lookups by name.
 * Values belong to the library and stay valid until CGI_cleanup(). */
#ifdef __cplusplus
extern "C" {
#endif

int CGI_save_env(void);
const char *CGI_get_value(const char *name);
void CGI_cleanup(void);

#ifdef __cplusplus
}
#endif
