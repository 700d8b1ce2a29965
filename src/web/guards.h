// Guards in front of the router for requests that change state.
#pragma once

#include "web/http.h"

namespace brv {

// Whether the request changes state: every POST, PUT, PATCH or DELETE of the API, and logout.
bool changesState(const Request& r);

// Whether a browser says the request comes from another site: an Origin header that is "null"
// or names another host than the request's (or than BASE_URL's), else a Sec-Fetch-Site other
// than "same-origin" or "none". Clients that send neither (scripts, curl) are not foreign.
bool fromOtherSite(const Request& r);

// Wraps `next`: state-changing requests from another site get 403, and those of the API
// carrying a body that is not declared as JSON get 415 (a cross-site form cannot send JSON).
Handler crossSiteGuard(Handler next);

}  // namespace brv
