// Routes whose handlers are not written yet answer the plain 404. Each handler group, when it is
// written, takes its lines out of this file.
#include "explorer/explorer.h"
#include "explorer/layout.h"

namespace brv {

void Explorer::apiNewsReact(Response& w, const Request&) { notFound(w); }
void Explorer::apiPosts(Response& w, const Request&) { notFound(w); }
void Explorer::apiPostsReact(Response& w, const Request&) { notFound(w); }
void Explorer::apiPostsComments(Response& w, const Request&) { notFound(w); }
void Explorer::apiLeaderboard(Response& w, const Request&) { notFound(w); }
void Explorer::apiProfile(Response& w, const Request&) { notFound(w); }
void Explorer::apiActivity(Response& w, const Request&) { notFound(w); }

}  // namespace brv
