// Peers of the desktop tests: a recording JSON-RPC server on the service's port (python3-websockets)
// that answers each method as the test's script says, and one run of the Tavrel program with its
// output on a pipe. Every program started here ends with the test, however the test ends.
#pragma once

#include "Rivlet/RVJSON.h"
#include "support/loopback_peers.h"
#include "support/program_run.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavrel_test {

// Failure guard only: every wait here ends on a condition long before.
constexpr int desktop_guard_ms = program_guard_ms;

// Each message the server receives is one line of the record file, between "OPEN" and "CLOSED" lines of
// its connection. The script maps a method name to a list of actions, used in turn by its requests
// (the last one repeats); an action may hold members "before" and "after" (raw texts sent around the
// reply, "$ID" standing for the request's id), "reply" (members added to the reply), "hold" (no reply)
// and "close" (the server closes the connection instead of answering). Methods without a script get
// a plain success.
inline const char* recording_server_script = R"PY(
import asyncio, json, sys, websockets
port, script, record = int(sys.argv[1]), json.load(open(sys.argv[2])), open(sys.argv[3], 'a', buffering=1)
used = {}

async def handle(ws, path=None):
    record.write('OPEN\n')
    try:
        async for text in ws:
            record.write(text + '\n')
            message = json.loads(text)
            if 'id' not in message:
                continue
            method = message.get('method')
            actions = script.get(method, [{}])
            n = used.get(method, 0)
            used[method] = n + 1
            action = actions[min(n, len(actions) - 1)]
            ident = str(message['id'])
            for raw in action.get('before', []):
                await ws.send(raw.replace('$ID', ident))
            if action.get('close'):
                await ws.close()
                break
            if action.get('hold'):
                continue
            reply = {'jsonrpc': '2.0', 'id': message['id']}
            reply.update(action.get('reply', {}))
            await ws.send(json.dumps(reply))
            for raw in action.get('after', []):
                await ws.send(raw.replace('$ID', ident))
    except websockets.ConnectionClosed:
        pass
    finally:
        record.write('CLOSED\n')

async def main():
    # No keepalive pings: a loaded machine must not close a connection the test is still using.
    async with websockets.serve(handle, '127.0.0.1', port, max_size=None, ping_interval=None):
        await asyncio.Future()

asyncio.run(main())
)PY";

class recording_server {
public:
    static constexpr std::uint16_t port = 9631;

    recording_server(const std::string& folder, const std::string& script_json)
        : record_path_(folder + "/record.txt") {
        std::ofstream(folder + "/server.py") << recording_server_script;
        std::ofstream(folder + "/script.json") << script_json;
        std::ofstream(record_path_).flush();
        server_ = std::make_unique<program_run>(
            "/usr/bin/python3", std::vector<std::string>{folder + "/server.py", std::to_string(port),
                                                         folder + "/script.json", record_path_});
        ready_ = server_->running() && wait_for_port("127.0.0.1", port, desktop_guard_ms);
    }

    bool ready() const { return ready_; }
    void stop() { server_->stop_with(SIGTERM); }

    // The lines recorded so far.
    std::vector<std::string> lines() const {
        std::vector<std::string> all;
        std::ifstream in(record_path_);
        std::string line;
        while (std::getline(in, line))
            all.push_back(line);
        return all;
    }
    // The received messages alone.
    std::vector<std::string> messages() const {
        std::vector<std::string> found;
        for (const std::string& line : lines())
            if (line != "OPEN" && line != "CLOSED")
                found.push_back(line);
        return found;
    }
    // Waits (without a run loop) until the record holds count lines equal to text.
    bool wait_for_line(const std::string& text, std::size_t count = 1) const {
        for (int waited = 0; waited < desktop_guard_ms; waited += 10) {
            std::size_t seen = 0;
            for (const std::string& line : lines())
                seen += line == text ? 1 : 0;
            if (seen >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // polling a file for a condition
        }
        return false;
    }

private:
    std::string record_path_;
    std::unique_ptr<program_run> server_;
    bool ready_ = false;
};

// A run of the desktop program at a log level, with its registry (where its event-log source is
// registered) below folder rather than the machine's.
class tavrel_run : public program_run {
public:
    tavrel_run(const std::string& folder, const std::vector<std::string>& arguments, const std::string& level,
               std::vector<std::string> settings = {}, const std::string& directory = "")
        : program_run(TAVREL_DESKTOP_PROGRAM, arguments, with(folder, level, std::move(settings)),
                      directory) {}

private:
    static std::vector<std::string> with(const std::string& folder, const std::string& level,
                                         std::vector<std::string> settings) {
        settings.push_back("ProgramData=" + folder);
        settings.push_back("TAVREL_LOG_LEVEL=" + level);
        return settings;
    }
};

// A JSON text as a value; an empty value when it does not parse.
inline rivlet::smart_ref<rivlet::json::value> parsed(const std::string& text) {
    const auto result = rivlet::json::value::parse(text);
    return result ? *result : rivlet::json::make_value();
}

} // namespace tavrel_test
