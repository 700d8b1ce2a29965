"""Rows written straight into the store, as the program (or an earlier version of it) would leave
them: accounts that never went through today's registration."""
import datetime
import hashlib
import os
import sqlite3
import time

# The program's default pepper: an account stored with `legacy_hash(p)` logs in with p (and the
# login upgrades the hash).
PEPPER = "qz_pepper_value_77"

_AVATAR_KEYS = ("shape", "body_color", "bg_color", "expression", "eyes", "mouth", "accessory")


def legacy_hash(password):
    return hashlib.sha256((password + PEPPER).encode()).hexdigest()


def insert_user(workdir, pseudo, address, email=None, user_id=None, password_hash="x",
                avatar=None, mongo=None, created=None):
    """A verified account in `workdir`'s SQLite store (the program creates the file and its
    schema), or in `mongo` (a pymongo database) when given. Returns its id."""
    uid = user_id or hashlib.sha256(pseudo.encode()).hexdigest()[:24]
    email = email or f"{uid}@example.test"
    avatar = {k: (avatar or {}).get(k, "") for k in _AVATAR_KEYS}
    created = created or datetime.datetime.now(datetime.timezone.utc)
    if mongo is not None:
        import bson
        naive = created.astimezone(datetime.timezone.utc).replace(tzinfo=None)
        mongo["users"].insert_one({
            "_id": bson.ObjectId(uid), "email": email, "password_hash": password_hash,
            "pseudo": pseudo, "address": address, "pub_key": "", "avatar": avatar,
            "verified": True, "verify_token": "", "is_scammer": False,
            "created_at": naive, "updated_at": naive})
        return uid
    con = sqlite3.connect(os.path.join(str(workdir), "brimvale.db"))
    ms = int(created.timestamp() * 1000) if created else int(time.time() * 1000)
    con.execute(
        "INSERT INTO users (id, email, password_hash, pseudo, address, pub_key, shape, body_color, "
        "bg_color, expression, eyes, mouth, accessory, verified, verify_token, is_scammer, "
        "created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        (uid, email, password_hash, pseudo, address, "", *avatar.values(), 1, "", 0, ms, ms))
    con.commit()
    con.close()
    return uid
