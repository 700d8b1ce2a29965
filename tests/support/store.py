"""Rows written straight into the embedded store's file, as the program would leave them."""
import hashlib
import os
import sqlite3
import time


def insert_user(workdir, pseudo, address, email=None, user_id=None):
    """A verified account in `workdir`'s store (the program creates the file and its schema)."""
    con = sqlite3.connect(os.path.join(str(workdir), "brimvale.db"))
    uid = user_id or hashlib.sha256(pseudo.encode()).hexdigest()[:24]
    now = int(time.time() * 1000)
    con.execute(
        "INSERT INTO users (id, email, password_hash, pseudo, address, pub_key, shape, body_color, "
        "bg_color, expression, eyes, mouth, accessory, verified, verify_token, is_scammer, "
        "created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        (uid, email or f"{uid}@example.test", "x", pseudo, address, "", "", "", "", "", "", "", "",
         1, "", 0, now, now))
    con.commit()
    con.close()
    return uid
