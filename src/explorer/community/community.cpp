// The community feed: posts, likes and dislikes, comments, and the news articles' counters.
#include <array>
#include <cstddef>
#include <sstream>
#include <utility>

#include "db/store.h"
#include "explorer/community/community.h"
#include "explorer/site/site.h"
#include "explorer/site/members.h"
#include "web/router.h"
#include "explorer/site/layout.h"

namespace brv {

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that are not of the form 10xxxxxx, since each character has exactly one such
  // lead byte: "aé" is three bytes and counts as 2.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

namespace {

// Posts and comments alike: longer texts are refused.
constexpr size_t MaxContentChars = 500;
// Avatar snapshots kept with what a user writes.
constexpr int PostAvatarSize = 36;
// Used when a comment is stored and again when listJson redraws its avatar, so both drawings keep
// one size.
constexpr int CommentAvatarSize = 24;

// The three /api/posts endpoints answer errors as plain text whose body is a JSON object.
void feedError(Response& w, std::string_view error, int code) {
  // The text is put between the quotes unescaped: pass only messages without quotes, backslashes
  // or control characters, like the literals used below.
  httpError(w, "{\"error\":\"" + std::string(error) + "\"}", code);
}

// The texts under `keys` in the first JSON value of the body, an object (null leaves every text
// empty); anything else, or a key holding a value that is not a text, is undecodable. Other keys
// are ignored.
template <size_t N>
Result<std::array<std::string, N>> decodeBody(const std::string& body,
                                              const char* const (&keys)[N]) {
  const Error undecodable("JSON invalide", ErrorKind::Invalid);
  // Extraction from a stream stops after the first value, so text following the object is not an
  // error, as it would be when parsing the whole string.
  std::istringstream in(body);
  json value;
  try {
    in >> value;
  } catch (const json::exception&) {
    return undecodable;
  }
  std::array<std::string, N> texts;
  // A null body succeeds with every text empty, so a caller that needs a value must test for
  // emptiness itself.
  if (value.is_null()) return texts;
  if (!value.is_object()) return undecodable;
  // Texts come back in the order of `keys`; callers read them by position, so reordering the keys
  // at a call means reordering its reads too.
  for (size_t i = 0; i < N; ++i) {
    if (!DecodeString(value, keys[i], texts[i]).ok()) return undecodable;
  }
  return texts;
}

// Exact and lower case; an empty text is refused as well, which covers a null body.
bool isReaction(const std::string& r) { return r == "like" || r == "dislike"; }

// The most comments one answer lists: the newest of a longer thread.
constexpr int64_t MaxCommentsListed = 200;

// Records as listed, with an avatar snapshot longer than any drawing (stored before avatars
// were checked at registration) drawn anew as the default one: an answer stays bounded.
template <typename T>
ordered_json listJson(std::vector<T>& records, int avatarSize) {
  // Starts as an array so that an empty list is written as [] and not null.
  ordered_json out = ordered_json::array();
  for (auto& rec : records) {
    // The record is changed in place, in the caller's copy only; nothing is written back to the
    // store here.
    if (rec.AvatarSVG.size() > MaxAvatarSVGBytes) rec.AvatarSVG = renderAvatarSVG({}, avatarSize);
    out.push_back(ToJson(rec));
  }
  return out;
}

}  // namespace

// The paths carry no method, so each handler tells the methods apart itself.
void Community::Routes(ServeMux& mux) {
  mux.Handle("/api/news/react", Bind(*this, &Community::apiNewsReact));
  mux.Handle("/api/posts", Bind(*this, &Community::apiPosts));
  mux.Handle("/api/posts/react", Bind(*this, &Community::apiPostsReact));
  mux.Handle("/api/posts/comments", Bind(*this, &Community::apiPostsComments));
}

void Community::apiPosts(Response& w, const Request& r) {
  w.SetHeader("Content-Type", "application/json");
  auto store = GetStore();
  if (r.method == "POST") {
    auto user = VisitorAccount(r);
    // The session is checked before the body is decoded, so a visitor gets 401 whatever was sent.
    if (!user) return feedError(w, "non connecté", 401);
    auto body = decodeBody(r.body, {"content"});
    if (!body.ok() || (*body)[0].empty()) return feedError(w, "contenu invalide", 400);
    std::string& content = (*body)[0];
    // The limit is in characters, not bytes: 500 accented letters pass although they take 1000
    // bytes.
    if (CodePoints(content) > MaxContentChars) return feedError(w, "trop long", 400);
    Post post;
    post.UserID = user->ID;
    // Pseudo and avatar are copied into the post, so listing posts needs no account lookup for
    // each author.
    post.Pseudo = user->Pseudo;
    post.AvatarSVG = renderAvatarSVG(user->Avatar, PostAvatarSize);
    // `content` refers into `body`, and moving it out empties that text, so the length test has to
    // come before.
    post.Content = std::move(content);
    if (!store->CreatePost(post).ok()) return feedError(w, "erreur serveur", 500);
    ordered_json out;
    out["post"] = ToJson(post);
    out["success"] = true;
    return writeJSON(w, out);
  }
  if (r.method == "DELETE") {
    auto user = VisitorAccount(r);
    if (!user) return feedError(w, "non connecté", 401);
    ObjectId id;
    if (!ObjectId::FromHex(r.Query("id"), id)) return feedError(w, "id invalide", 400);
    // The store receives the requester's id along with the post's and decides whether the deletion
    // is allowed; every failure, whatever its cause, is answered with 403.
    if (!store->DeletePost(id, user->ID).ok()) return feedError(w, "non autorisé", 403);
    return writeJSON(w, json{{"success", true}});
  }
  // Every method other than POST and DELETE ends here as a read. A visitor is passed as a default
  // ObjectId, and a failed read gives an empty list, not an error.
  auto user = VisitorAccount(r);
  auto posts = store->GetPosts(50, user ? user->ID : ObjectId{});
  writeJSON(w, posts.ok() ? listJson(*posts, PostAvatarSize) : ordered_json::array());
}

void Community::apiPostsReact(Response& w, const Request& r) {
  w.SetHeader("Content-Type", "application/json");
  if (r.method != "POST") return feedError(w, "méthode invalide", 405);
  auto user = VisitorAccount(r);
  if (!user) return feedError(w, "non connecté", 401);
  auto body = decodeBody(r.body, {"post_id", "reaction"});
  if (!body.ok()) return feedError(w, "requête invalide", 400);
  // Bound in the order of the keys given to decodeBody: the post id, then the reaction.
  const auto& [postHex, reaction] = *body;
  if (!isReaction(reaction)) return feedError(w, "reaction invalide", 400);
  ObjectId postId;
  if (!ObjectId::FromHex(postHex, postId)) return feedError(w, "id invalide", 400);
  auto toggled = GetStore()->TogglePostReaction(postId, user->ID, reaction);
  if (!toggled.ok()) return feedError(w, "erreur serveur", 500);
  // The counts and the active reaction come from the toggle's own result, so no second read of the
  // post is needed.
  writeJSON(w, json{{"dislikes", toggled->post.Dislikes},
                    {"likes", toggled->post.Likes},
                    {"user_reaction", toggled->activeReaction}});
}

void Community::apiPostsComments(Response& w, const Request& r) {
  w.SetHeader("Content-Type", "application/json");
  auto store = GetStore();
  if (r.method == "POST") {
    auto user = VisitorAccount(r);
    if (!user) return feedError(w, "non connecté", 401);
    auto body = decodeBody(r.body, {"post_id", "content"});
    // Only the content is tested for emptiness here; the post id is checked by FromHex below,
    // which writes straight into the comment.
    if (!body.ok() || (*body)[1].empty()) return feedError(w, "contenu invalide", 400);
    // Not const, unlike in apiPostsReact, because the content is moved into the comment later.
    auto& [postHex, content] = *body;
    if (CodePoints(content) > MaxContentChars) return feedError(w, "trop long", 400);
    Comment comment;
    if (!ObjectId::FromHex(postHex, comment.PostID)) return feedError(w, "id invalide", 400);
    comment.UserID = user->ID;
    comment.Pseudo = user->Pseudo;
    comment.AvatarSVG = renderAvatarSVG(user->Avatar, CommentAvatarSize);
    comment.Content = std::move(content);
    if (!store->AddComment(comment).ok()) return feedError(w, "erreur serveur", 500);
    return writeJSON(w, json{{"success", true}});
  }
  if (r.method == "DELETE") {
    auto user = VisitorAccount(r);
    if (!user) return feedError(w, "non connecté", 401);
    ObjectId id;
    if (!ObjectId::FromHex(r.Query("id"), id)) return feedError(w, "id invalide", 400);
    // Same rule as for posts: the author's id goes with the request, and any refusal or failure
    // gives 403.
    if (!store->DeleteComment(id, user->ID).ok()) return feedError(w, "non autorisé", 403);
    return writeJSON(w, json{{"success", true}});
  }
  ObjectId postId;
  // Reading a thread needs no session, but it does need a well-formed post id, otherwise the
  // answer is 400.
  if (!ObjectId::FromHex(r.Query("post_id"), postId)) return feedError(w, "id invalide", 400);
  auto comments = store->GetComments(postId, MaxCommentsListed);
  writeJSON(w, comments.ok() ? listJson(*comments, CommentAvatarSize) : ordered_json::array());
}

void Community::apiNewsReact(Response& w, const Request& r) {
  // A wrong method is answered through httpError and the later failures through jsonError, so
  // clients of this endpoint do not get the feedError form used by the posts.
  if (r.method != "POST") return httpError(w, "POST requis", 405);
  auto user = VisitorAccount(r);
  if (!user) return jsonError(w, "Non authentifié", 401);
  auto body = decodeBody(r.body, {"url", "reaction"});
  // The message is the one set in decodeBody, "JSON invalide".
  if (!body.ok()) return jsonError(w, body.message(), 400);
  const auto& [url, reaction] = *body;
  // An empty `url` is refused before the store is called, since the counters are kept under it.
  if (url.empty() || !isReaction(reaction)) return jsonError(w, "Paramètres invalides", 400);
  auto counters = GetStore()->UpsertArticleReaction(url, reaction);
  if (!counters.ok()) return jsonError(w, "Erreur DB", 500);
  writeJSON(w, ToJson(*counters));
}

}  // namespace brv
