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

} // namespace tavrel_test
