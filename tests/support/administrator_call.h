// One call of the service API as an administrator, from a Python client of the tests' own: it logs in with
// a user and a password, calls a method with the token and the elements of a JSON array, prints the reply
// as compact JSON with sorted keys ("login: " and the login's reply when that was refused) and ends with
// 0 when the reply holds no error, 1 otherwise.
#pragma once

namespace tavrel_test {

inline const char* const administrator_call_script = R"PY(
import asyncio, json, sys, websockets
user, password, method, params = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
async def main():
    async with websockets.connect('ws://127.0.0.1:9631/jsonrpc', ping_interval=None) as ws:
        async def call(ident, name, arguments):
            await ws.send(json.dumps({'jsonrpc': '2.0', 'id': ident, 'method': name, 'params': arguments}))
            while True:
                message = json.loads(await ws.recv())
                if message.get('id') == ident:
                    return message
        login = await call(1, 'login', [user, password])
        if not isinstance(login.get('result'), list):
            print('login:', json.dumps(login, sort_keys=True))
            return 1
        reply = await call(2, method, [login['result'][0]] + params)
        print(json.dumps(reply, sort_keys=True))
        return 0 if 'error' not in reply else 1
sys.exit(asyncio.run(asyncio.wait_for(main(), 90)))
)PY";

// Several calls side by side, each on a connection of its own: the logins one after another (a peer's
// password checks in flight are bounded), then every call at once. argv: user, password, then a method
// and its JSON array of parameters for each call; one reply line each, in their order.
inline const char* const administrator_calls_script = R"PY(
import asyncio, json, sys, websockets
user, password, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
asked = [(rest[i], json.loads(rest[i + 1])) for i in range(0, len(rest), 2)]
async def call(ws, ident, name, arguments):
    await ws.send(json.dumps({'jsonrpc': '2.0', 'id': ident, 'method': name, 'params': arguments}))
    while True:
        message = json.loads(await ws.recv())
        if message.get('id') == ident:
            return message
async def main():
    sockets, tokens = [], []
    for _ in asked:
        ws = await websockets.connect('ws://127.0.0.1:9631/jsonrpc', ping_interval=None)
        sockets.append(ws)
        login = await call(ws, 1, 'login', [user, password])
        tokens.append(login['result'][0] if isinstance(login.get('result'), list) else None)
    async def one(i):
        if tokens[i] is None:
            return 'login refused'
        return json.dumps(await call(sockets[i], 2, asked[i][0], [tokens[i]] + asked[i][1]), sort_keys=True)
    replies = await asyncio.gather(*[one(i) for i in range(len(asked))])
    for ws in sockets:
        await ws.close()
    print('\n'.join(replies))
    return 0
sys.exit(asyncio.run(asyncio.wait_for(main(), 120)))
)PY";

} // namespace tavrel_test
