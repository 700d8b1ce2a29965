// Each stored record described once: its fields in order, with the name they carry in JSON, in
// MongoDB documents and as SQLite columns. The JSON, BSON and SQLite codecs walk these tables, so
// a field added here reaches every form at once. Internal to db/.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "db/records.h"

namespace brv::fields {

enum Flag : unsigned {
  kNone = 0,
  kKey = 1,        // the identifier: "_id" in MongoDB, left out of a new document while zero
  kSecret = 2,     // stored, never written to JSON
  kTransient = 4,  // never stored; in JSON only when not empty
  kUnique = 8,     // SQLite column declared UNIQUE
  kAddedLater = 16,  // SQLite column added to older files, with a zero default
};

// A pointer to one member of R, by the member's type. Integers are counters (MongoDB keeps them
// as int32 while they fit, like the server's own $inc); AvatarConfig is a nested record (a
// sub-document in BSON and JSON, its columns inline in SQLite).
template <typename R>
using Member = std::variant<ObjectId R::*, std::string R::*, bool R::*, int64_t R::*, Time R::*,
                            AvatarConfig R::*>;

template <typename R>
struct Field {
  const char* name;
  Member<R> member;
  unsigned flags = kNone;

  bool Has(Flag f) const { return (flags & f) != 0; }
  bool Stored() const { return !Has(kTransient); }
};

template <typename R>
struct Record;

template <>
struct Record<AvatarConfig> {
  using A = AvatarConfig;
  static constexpr Field<A> kFields[] = {
      {"shape", &A::Shape},           {"body_color", &A::BodyColor}, {"bg_color", &A::BgColor},
      {"expression", &A::Expression}, {"eyes", &A::Eyes},            {"mouth", &A::Mouth},
      {"accessory", &A::Accessory},
  };
};

template <>
struct Record<User> {
  using U = User;
  static constexpr const char* kTable = "users";
  static constexpr Field<U> kFields[] = {
      {"id", &U::ID, kKey},
      {"email", &U::Email},
      {"password_hash", &U::PasswordHash, kSecret},
      {"pseudo", &U::Pseudo},
      {"address", &U::Address},
      {"pub_key", &U::PubKey},
      {"avatar", &U::Avatar},
      {"verified", &U::Verified},
      {"verify_token", &U::VerifyToken, kSecret},
      {"is_scammer", &U::IsScammer},
      {"created_at", &U::CreatedAt},
      {"updated_at", &U::UpdatedAt},
      {"mail_token", &U::MailToken, kSecret | kAddedLater},
      {"mail_attempts", &U::MailAttempts, kSecret | kAddedLater},
      {"mail_next_at", &U::MailNextAt, kSecret | kAddedLater},
  };
};

template <>
struct Record<Post> {
  using P = Post;
  static constexpr const char* kTable = "posts";
  static constexpr Field<P> kFields[] = {
      {"id", &P::ID, kKey},
      {"user_id", &P::UserID},
      {"pseudo", &P::Pseudo},
      {"avatar_svg", &P::AvatarSVG},
      {"content", &P::Content},
      {"likes", &P::Likes},
      {"dislikes", &P::Dislikes},
      {"user_reaction", &P::UserReaction, kTransient},
      {"created_at", &P::CreatedAt},
  };
};

template <>
struct Record<Comment> {
  using C = Comment;
  static constexpr const char* kTable = "comments";
  static constexpr Field<C> kFields[] = {
      {"id", &C::ID, kKey},
      {"post_id", &C::PostID},
      {"user_id", &C::UserID},
      {"pseudo", &C::Pseudo},
      {"avatar_svg", &C::AvatarSVG},
      {"content", &C::Content},
      {"user_reaction", &C::UserReaction, kTransient},
      {"created_at", &C::CreatedAt},
  };
};

template <>
struct Record<Reaction> {
  using R = Reaction;
  static constexpr const char* kTable = "reactions";
  static constexpr Field<R> kFields[] = {
      {"id", &R::ID, kKey},
      {"user_id", &R::UserID},
      {"target_id", &R::TargetID},
      {"target_type", &R::TargetType},
      {"reaction_type", &R::ReactionType},
      {"created_at", &R::CreatedAt},
  };
};

template <>
struct Record<ArticleReaction> {
  using A = ArticleReaction;
  static constexpr const char* kTable = "article_reactions";
  static constexpr Field<A> kFields[] = {
      {"id", &A::ID, kKey},
      {"article_url", &A::ArticleURL, kUnique},
      {"likes", &A::Likes},
      {"dislikes", &A::Dislikes},
  };
};

template <typename R>
constexpr std::span<const Field<R>> Of() {
  return Record<R>::kFields;
}

// Calls `f(field, member)` with `member` a reference to the field's member of `r` (const when
// `r` is), typed as declared.
template <typename R, typename Rec, typename F>
void Visit(const Field<R>& field, Rec& r, F&& f) {
  std::visit([&](auto ptr) { f(field, r.*ptr); }, field.member);
}

}  // namespace brv::fields
