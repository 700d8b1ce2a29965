// Routes whose handlers are not written yet answer the plain 404. Each handler group, when it is
// written, takes its lines out of this file.
#include "explorer/explorer.h"
#include "explorer/layout.h"

namespace brv {

void Explorer::handleWalletLogin(Response& w, const Request&) { notFound(w); }
void Explorer::handleRegister(Response& w, const Request&) { notFound(w); }
void Explorer::handleLogout(Response& w, const Request&) { notFound(w); }
void Explorer::handleVerify(Response& w, const Request&) { notFound(w); }
void Explorer::handleDashboard(Response& w, const Request&) { notFound(w); }
void Explorer::handleSend(Response& w, const Request&) { notFound(w); }
void Explorer::handleReceive(Response& w, const Request&) { notFound(w); }
void Explorer::handleHistory(Response& w, const Request&) { notFound(w); }
void Explorer::handleProfile(Response& w, const Request&) { notFound(w); }
void Explorer::apiTickers(Response& w, const Request&) { notFound(w); }
void Explorer::apiChart(Response& w, const Request&) { notFound(w); }
void Explorer::apiNews(Response& w, const Request&) { notFound(w); }
void Explorer::apiNewsReact(Response& w, const Request&) { notFound(w); }
void Explorer::apiPosts(Response& w, const Request&) { notFound(w); }
void Explorer::apiPostsReact(Response& w, const Request&) { notFound(w); }
void Explorer::apiPostsComments(Response& w, const Request&) { notFound(w); }
void Explorer::apiLeaderboard(Response& w, const Request&) { notFound(w); }
void Explorer::apiProfile(Response& w, const Request&) { notFound(w); }
void Explorer::apiActivity(Response& w, const Request&) { notFound(w); }
void Explorer::apiCheckEmail(Response& w, const Request&) { notFound(w); }
void Explorer::apiWalletBalance(Response& w, const Request&) { notFound(w); }
void Explorer::apiUpdateAvatar(Response& w, const Request&) { notFound(w); }

// The limited endpoints already count POSTs, so the limits hold from the first day.
void Explorer::apiRegister(Response& w, const Request& r) {
  if (r.method == "POST" && !rlRegister.Allow(clientIP(r))) {
    return jsonError(w, "Trop de tentatives, réessayez dans 10 minutes", 429);
  }
  notFound(w);
}

void Explorer::apiLogin(Response& w, const Request& r) {
  if (r.method == "POST" && !rlLogin.Allow(clientIP(r))) {
    return jsonError(w, "Trop de tentatives, réessayez dans 1 minute", 429);
  }
  notFound(w);
}

void Explorer::apiWalletSend(Response& w, const Request& r) {
  if (r.method == "POST" && !rlSend.Allow(clientIP(r))) {
    return jsonError(w, "Trop de tentatives", 429);
  }
  notFound(w);
}

}  // namespace brv
