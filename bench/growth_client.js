#!/usr/bin/env node
// The growth benchmark's client of the service API: one administrator login on one WebSocket, then
// commands read line by line from standard input, each answered with one line on standard output.
//   add COUNT FOLDER PREFIX FIRST BUDGET_MS  adds folder printers named PREFIX-FIRST, PREFIX-FIRST+1, ...
//     one at a time until COUNT are made or BUDGET_MS has passed; answers
//     "added MADE TOTAL_MS LAST_REPLY_MS LAST_SETTLED_MS UUID..." (settled: until a noop after the add
//     is answered too, that is until the service's run loop is free again).
//   update UUID  changes the display name of a printer made here; answers "updated REPLY_MS SETTLED_MS".
// Failures answer "error TEXT". The password comes from the environment (PASSWORD), the user from argv.
'use strict';

const crypto = require('crypto');
const readline = require('readline');
function load_ws() {
  try {
    return require('ws');
  } catch (error) {
    return require('/usr/share/nodejs/ws');
  }
}
const WebSocket = load_ws();

const user = process.argv[2];
const password = process.env.PASSWORD;
const socket = new WebSocket('ws://127.0.0.1:9631/jsonrpc', {maxPayload: 64 * 1024 * 1024});
const pending = new Map();
const rows = new Map(); // uuid -> the row the service last announced
const row_waiters = new Map();
let next = 1;
let token;

function call(method, params) {
  const id = next++;
  socket.send(JSON.stringify({jsonrpc: '2.0', id, method, params}));
  return new Promise((resolve, reject) => pending.set(id, {resolve, reject}));
}

function check_status(method, status) {
  if (Array.isArray(status) ? status[0] !== 0 : status !== 0 && status !== undefined && status !== null)
    throw new Error(`${method} answered ${JSON.stringify(status)}`);
}

function row_of(uuid, bound_ms) {
  const key = uuid.toUpperCase();
  if (rows.has(key))
    return Promise.resolve(rows.get(key));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no row announced for ${uuid}`)), bound_ms);
    row_waiters.set(key, (row) => {
      clearTimeout(timer);
      resolve(row);
    });
  });
}

socket.on('message', (data) => {
  const message = JSON.parse(data);
  if (message.method === 'update_services_notification') {
    for (const row of message.params[0] || []) {
      if (!row.uuid)
        continue;
      const key = String(row.uuid).toUpperCase();
      rows.set(key, row);
      const waiter = row_waiters.get(key);
      if (waiter) {
        row_waiters.delete(key);
        waiter(row);
      }
    }
    return;
  }
  const waiter = pending.get(message.id);
  if (!waiter)
    return;
  pending.delete(message.id);
  if (message.error)
    waiter.reject(new Error(message.error.message));
  else
    waiter.resolve(message.result);
});
socket.on('error', (error) => {
  console.log(`error the service does not answer on port 9631: ${error.message}`);
  process.exit(1);
});
// A service that stops ends the connection: the bench starts another client.
socket.on('close', () => {
  console.log('error the service closed the connection');
  process.exit(1);
});

async function add(count, folder, prefix, first, budget_ms) {
  const start = process.hrtime.bigint();
  const uuids = [];
  let last_reply = 0;
  let last_settled = 0;
  for (let n = 0; n < count; ++n) {
    if (Number(process.hrtime.bigint() - start) / 1e6 > budget_ms)
      break;
    const name = `${prefix}-${first + n}`;
    const uuid = crypto.randomUUID().toUpperCase();
    const printer = {
      oid: 0,
      klass: 'printer',
      uuid,
      name,
      'display-name': name,
      directory: folder,
      visible: true,
      'auto-enable': true,
      ___attrs: {virtual: '2'},
    };
    const sent = process.hrtime.bigint();
    check_status('update_services', await call('update_services', [token, [printer]]));
    const replied = process.hrtime.bigint();
    check_status('noop', await call('noop', [token]));
    const settled = process.hrtime.bigint();
    last_reply = Number(replied - sent) / 1e6;
    last_settled = Number(settled - sent) / 1e6;
    uuids.push(uuid);
  }
  const total = Number(process.hrtime.bigint() - start) / 1e6;
  const shown = uuids.length > 0 ? [uuids[0], uuids[uuids.length - 1]] : [];
  return `added ${uuids.length} ${total.toFixed(1)} ${last_reply.toFixed(2)} ${last_settled.toFixed(2)} ${shown.join(' ')}`;
}

async function update(uuid) {
  const row = Object.assign({}, await row_of(uuid, 30000));
  row['display-name'] = `${row['display-name'] || row.name} (renamed ${next})`;
  const sent = process.hrtime.bigint();
  check_status('update_services', await call('update_services', [token, [row]]));
  const replied = process.hrtime.bigint();
  check_status('noop', await call('noop', [token]));
  const settled = process.hrtime.bigint();
  return `updated ${(Number(replied - sent) / 1e6).toFixed(2)} ${(Number(settled - sent) / 1e6).toFixed(2)}`;
}

socket.on('open', async () => {
  try {
    const login = await call('login', [user, password]);
    token = login[0];
    check_status('on_services_changed', await call('on_services_changed', [token]));
  } catch (error) {
    console.log(`error ${error.message}`);
    process.exit(1);
  }
  console.log('ready');
  const lines = readline.createInterface({input: process.stdin});
  // One command at a time, in order.
  let chain = Promise.resolve();
  lines.on('line', (line) => {
    chain = chain.then(async () => {
      const words = line.trim().split(/\s+/);
      try {
        if (words[0] === 'add')
          console.log(await add(Number(words[1]), words[2], words[3], Number(words[4]), Number(words[5])));
        else if (words[0] === 'update')
          console.log(await update(words[1]));
        else
          console.log(`error unknown command ${words[0]}`);
      } catch (error) {
        console.log(`error ${error.message.replace(/\n/g, ' ')}`);
      }
    });
  });
  lines.on('close', () => chain.then(() => process.exit(0)));
});
