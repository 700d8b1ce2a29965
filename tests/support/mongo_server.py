#!/usr/bin/python3
"""A MongoDB wire-protocol server for tests.

Speaks enough of the protocol for the official drivers: the OP_QUERY handshake (isMaster/hello)
and OP_MSG commands. The commands run on mongomock, an in-memory emulation of MongoDB's query
and update semantics; this file only translates commands and shapes answers (and errors) the way
a real server does.

    /usr/bin/python3 tests/support/mongo_server.py --port 0

prints the chosen port on its first stdout line and serves until killed. `--latency SECONDS`
delays every command's answer, as a server some way off would: races between requests that a
store next door hides show up.
"""

import argparse
import datetime
import itertools
import socketserver
import struct
import sys
import threading
import time

import bson
import bson.json_util
import mongomock
from bson.codec_options import CodecOptions
from mongomock import DuplicateKeyError
from mongomock.collection import ReturnDocument

OP_REPLY, OP_QUERY, OP_MSG = 1, 2004, 2013
MAX_MESSAGE = 48 * 1000 * 1000
CODEC = CodecOptions(tz_aware=False)

# mongomock is not thread-safe: one command at a time.
engine_lock = threading.Lock()
engine = mongomock.MongoClient()
cursors = {}
cursor_ids = itertools.count(1)
request_ids = itertools.count(1)
latency = 0.0


class CommandError(Exception):
    def __init__(self, code, code_name, message):
        super().__init__(message)
        self.code, self.code_name, self.message = code, code_name, message


def hello_reply():
    return {
        'helloOk': True, 'ismaster': True, 'isWritablePrimary': True,
        'maxBsonObjectSize': 16 * 1024 * 1024, 'maxMessageSizeBytes': MAX_MESSAGE,
        'maxWriteBatchSize': 100000, 'localTime': datetime.datetime.utcnow(),
        'connectionId': 1, 'minWireVersion': 0, 'maxWireVersion': 13, 'readOnly': False,
        'ok': 1.0,
    }


def duplicate_error(coll, doc, index, exclude_id=None):
    """MongoDB's shape of a duplicate-key write error, naming the unique index hit."""
    for name, info in coll.index_information().items():
        if name != '_id_' and not info.get('unique'):
            continue
        keys = [k for k, _ in info['key']]
        values = {k: doc.get(k) for k in keys}
        query = dict(values)
        if exclude_id is not None:
            query = {'$and': [values, {'_id': {'$ne': exclude_id}}]}
        if coll.find_one(query) is None:
            continue
        shown = ', '.join('%s: %s' % (k, bson.json_util.dumps(v)) for k, v in values.items())
        return {
            'index': index, 'code': 11000,
            'errmsg': 'E11000 duplicate key error collection: %s index: %s dup key: { %s }'
                      % (coll.full_name, name, shown),
            'keyPattern': dict(info['key']), 'keyValue': values,
        }
    return {'index': index, 'code': 11000, 'errmsg': 'E11000 duplicate key error'}


def first_batch(db, coll_name, docs, batch_size):
    docs = list(docs)
    size = batch_size if batch_size else 101
    cursor_id = 0
    if len(docs) > size:
        cursor_id = next(cursor_ids)
        cursors[cursor_id] = ('%s.%s' % (db, coll_name), docs[size:])
    return {'cursor': {'firstBatch': docs[:size], 'id': bson.int64.Int64(cursor_id),
                       'ns': '%s.%s' % (db, coll_name)}, 'ok': 1.0}


def cmd_find(db, cmd):
    coll = engine[db][cmd['find']]
    result = coll.find(cmd.get('filter') or {}, cmd.get('projection'))
    if cmd.get('sort'):
        result = result.sort(list(cmd['sort'].items()))
    if cmd.get('skip'):
        result = result.skip(int(cmd['skip']))
    limit = abs(int(cmd.get('limit') or 0))
    if limit:
        result = result.limit(limit)
    batch = int(cmd.get('batchSize') or 0)
    if cmd.get('singleBatch'):
        docs = list(result)[:limit or batch or 101]
        return first_batch(db, cmd['find'], docs, len(docs))
    return first_batch(db, cmd['find'], result, batch)


def cmd_get_more(db, cmd):
    cursor_id = int(cmd['getMore'])
    if cursor_id not in cursors:
        raise CommandError(43, 'CursorNotFound', 'cursor id %d not found' % cursor_id)
    ns, rest = cursors.pop(cursor_id)
    size = int(cmd.get('batchSize') or 0) or len(rest)
    if len(rest) > size:
        cursors[cursor_id] = (ns, rest[size:])
    else:
        cursor_id = 0
    return {'cursor': {'nextBatch': rest[:size], 'id': bson.int64.Int64(cursor_id), 'ns': ns},
            'ok': 1.0}


def cmd_kill_cursors(db, cmd):
    killed = [c for c in cmd.get('cursors', []) if cursors.pop(int(c), None) is not None]
    return {'cursorsKilled': killed, 'ok': 1.0}


def cmd_aggregate(db, cmd):
    coll = engine[db][cmd['aggregate']]
    docs = coll.aggregate(cmd.get('pipeline', []))
    return first_batch(db, cmd['aggregate'], docs, int(cmd.get('cursor', {}).get('batchSize', 0)))


def cmd_count(db, cmd):
    coll = engine[db][cmd['count']]
    return {'n': coll.count_documents(cmd.get('query') or {}), 'ok': 1.0}


def cmd_insert(db, cmd):
    coll = engine[db][cmd['insert']]
    n, errors = 0, []
    for i, doc in enumerate(cmd.get('documents', [])):
        try:
            coll.insert_one(doc)
            n += 1
        except DuplicateKeyError:
            errors.append(duplicate_error(coll, doc, i))
            if cmd.get('ordered', True):
                break
    return write_reply({'n': n}, errors)


def cmd_update(db, cmd):
    coll = engine[db][cmd['update']]
    n = modified = 0
    upserted, errors = [], []
    for i, stmt in enumerate(cmd.get('updates', [])):
        query, update = stmt.get('q') or {}, stmt.get('u') or {}
        target = coll.find_one(query)
        try:
            if stmt.get('multi'):
                res = coll.update_many(query, update, upsert=bool(stmt.get('upsert')))
            else:
                res = coll.update_one(query, update, upsert=bool(stmt.get('upsert')))
        except DuplicateKeyError:
            after = dict(query) | (update.get('$set') or {})
            errors.append(duplicate_error(coll, after, i,
                                          target['_id'] if target else None))
            if cmd.get('ordered', True):
                break
            continue
        if res.upserted_id is not None:
            n += 1
            upserted.append({'index': i, '_id': res.upserted_id})
        else:
            n += res.matched_count
            modified += res.modified_count
    reply = {'n': n, 'nModified': modified}
    if upserted:
        reply['upserted'] = upserted
    return write_reply(reply, errors)


def cmd_delete(db, cmd):
    coll = engine[db][cmd['delete']]
    n = 0
    for stmt in cmd.get('deletes', []):
        if int(stmt.get('limit', 0)) == 1:
            n += coll.delete_one(stmt.get('q') or {}).deleted_count
        else:
            n += coll.delete_many(stmt.get('q') or {}).deleted_count
    return {'n': n, 'ok': 1.0}


def cmd_find_and_modify(db, cmd):
    coll = engine[db][cmd.get('findAndModify', cmd.get('findandmodify'))]
    query = cmd.get('query') or {}
    sort = list(cmd['sort'].items()) if cmd.get('sort') else None
    before = coll.find_one(query, sort=sort)
    if cmd.get('remove'):
        if before is not None:
            coll.delete_one({'_id': before['_id']})
        return {'lastErrorObject': {'n': int(before is not None)}, 'value': before, 'ok': 1.0}
    update, upsert = cmd.get('update') or {}, bool(cmd.get('upsert'))
    try:
        value = coll.find_one_and_update(
            query if before is None else {'_id': before['_id']}, update, upsert=upsert,
            return_document=ReturnDocument.AFTER)
    except DuplicateKeyError:
        raise CommandError(11000, 'DuplicateKey',
                           duplicate_error(coll, dict(query), 0)['errmsg'])
    last = {'n': int(value is not None), 'updatedExisting': before is not None}
    if before is None and value is not None:
        last['upserted'] = value['_id']
    if not cmd.get('new'):
        value = before
    if value is not None and cmd.get('fields'):
        value = coll.find_one({'_id': value['_id']}, cmd['fields']) if cmd.get('new') else value
    return {'lastErrorObject': last, 'value': value, 'ok': 1.0}


def cmd_create_indexes(db, cmd):
    coll = engine[db][cmd['createIndexes']]
    before = len(coll.index_information())
    for stmt in cmd.get('indexes', []):
        try:
            coll.create_index(list(stmt['key'].items()), name=stmt.get('name'),
                              unique=bool(stmt.get('unique')))
        except DuplicateKeyError:
            raise CommandError(11000, 'DuplicateKey',
                               'E11000 duplicate key error collection: %s index: %s'
                               % (coll.full_name, stmt.get('name')))
    return {'numIndexesBefore': before, 'numIndexesAfter': len(coll.index_information()),
            'createdCollectionAutomatically': before == 0, 'ok': 1.0}


def write_reply(reply, errors):
    if errors:
        reply['writeErrors'] = errors
    reply['ok'] = 1.0
    return reply


COMMANDS = {
    'hello': lambda db, cmd: hello_reply(),
    'ismaster': lambda db, cmd: hello_reply(),
    'ping': lambda db, cmd: {'ok': 1.0},
    'buildinfo': lambda db, cmd: {'version': '5.0.0', 'versionArray': [5, 0, 0, 0], 'ok': 1.0},
    'endsessions': lambda db, cmd: {'ok': 1.0},
    'find': cmd_find,
    'getmore': cmd_get_more,
    'killcursors': cmd_kill_cursors,
    'aggregate': cmd_aggregate,
    'count': cmd_count,
    'insert': cmd_insert,
    'update': cmd_update,
    'delete': cmd_delete,
    'findandmodify': cmd_find_and_modify,
    'createindexes': cmd_create_indexes,
}


def run_command(db, cmd):
    name = next(iter(cmd), '')
    handler = COMMANDS.get(name.lower())
    if handler is None:
        return {'ok': 0.0, 'errmsg': "no such command: '%s'" % name, 'code': 59,
                'codeName': 'CommandNotFound'}
    try:
        with engine_lock:
            return handler(db, cmd)
    except CommandError as e:
        return {'ok': 0.0, 'errmsg': e.message, 'code': e.code, 'codeName': e.code_name}
    except Exception as e:  # an emulation gap must answer, not hang the client
        return {'ok': 0.0, 'errmsg': '%s: %s' % (type(e).__name__, e), 'code': 8,
                'codeName': 'UnknownError'}


def parse_op_msg(body):
    flags = struct.unpack_from('<I', body)[0]
    end = len(body) - (4 if flags & 1 else 0)
    pos, cmd, sequences = 4, None, {}
    while pos < end:
        kind = body[pos]
        pos += 1
        if kind == 0:
            size = struct.unpack_from('<i', body, pos)[0]
            cmd = bson.decode(body[pos:pos + size], CODEC)
            pos += size
        else:
            size = struct.unpack_from('<i', body, pos)[0]
            section, pos = body[pos + 4:pos + size], pos + size
            name, _, docs = section.partition(b'\0')
            sequences[name.decode()] = list(bson.decode_all(docs, CODEC))
    cmd.update(sequences)
    return flags, cmd


def parse_op_query(body):
    name_end = body.index(b'\0', 4)
    namespace = body[4:name_end].decode()
    pos = name_end + 1 + 8
    size = struct.unpack_from('<i', body, pos)[0]
    query = bson.decode(body[pos:pos + size], CODEC)
    if '$query' in query:
        query = query['$query']
    return namespace.split('.', 1)[0], query


def frame(response_to, opcode, payload):
    header = struct.pack('<iiii', 16 + len(payload), next(request_ids), response_to, opcode)
    return header + payload


class Connection(socketserver.BaseRequestHandler):
    def read_exact(self, n):
        data = b''
        while len(data) < n:
            chunk = self.request.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def handle(self):
        try:
            while True:
                length, request_id, _, opcode = struct.unpack('<iiii', self.read_exact(16))
                if not 16 <= length <= MAX_MESSAGE:
                    return
                body = self.read_exact(length - 16)
                if opcode == OP_MSG:
                    flags, cmd = parse_op_msg(body)
                    reply = run_command(cmd.pop('$db', 'admin'), cmd)
                    if latency:
                        time.sleep(latency)
                    if flags & 2:  # moreToCome: the client wants no answer
                        continue
                    payload = struct.pack('<I', 0) + b'\0' + bson.encode(reply, codec_options=CODEC)
                    self.request.sendall(frame(request_id, OP_MSG, payload))
                elif opcode == OP_QUERY:
                    db, cmd = parse_op_query(body)
                    reply = bson.encode(run_command(db, cmd), codec_options=CODEC)
                    payload = struct.pack('<iqii', 0, 0, 0, 1) + reply
                    self.request.sendall(frame(request_id, OP_REPLY, payload))
                else:
                    return
        except (EOFError, ConnectionError):
            return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--host', default='127.0.0.1')
    parser.add_argument('--port', type=int, default=0)
    parser.add_argument('--latency', type=float, default=0.0)
    args = parser.parse_args()
    global latency
    latency = args.latency
    server = Server((args.host, args.port), Connection)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == '__main__':
    sys.exit(main())
