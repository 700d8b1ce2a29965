// Routes whose handlers are not written yet answer the plain 404. Each handler group, when it is
// written, takes its lines out of this file.
#include "explorer/explorer.h"
#include "explorer/layout.h"

namespace brv {

void Explorer::handleDashboard(Response& w, const Request&) { notFound(w); }
void Explorer::handleSend(Response& w, const Request&) { notFound(w); }
void Explorer::handleReceive(Response& w, const Request&) { notFound(w); }
void Explorer::handleHistory(Response& w, const Request&) { notFound(w); }
void Explorer::handleProfile(Response& w, const Request&) { notFound(w); }
void Explorer::apiNewsReact(Response& w, const Request&) { notFound(w); }
void Explorer::apiPosts(Response& w, const Request&) { notFound(w); }
void Explorer::apiPostsReact(Response& w, const Request&) { notFound(w); }
void Explorer::apiPostsComments(Response& w, const Request&) { notFound(w); }
void Explorer::apiLeaderboard(Response& w, const Request&) { notFound(w); }
void Explorer::apiProfile(Response& w, const Request&) { notFound(w); }
void Explorer::apiActivity(Response& w, const Request&) { notFound(w); }
void Explorer::apiWalletBalance(Response& w, const Request&) { notFound(w); }

// The limited endpoints already count POSTs, so the limits hold from the first day.
void Explorer::apiWalletSend(Response& w, const Request& r) {
  if (r.method == "POST" && !rlSend.Allow(clientIP(r))) {
    return jsonError(w, "Trop de tentatives", 429);
  }
  notFound(w);
}

}  // namespace brv
