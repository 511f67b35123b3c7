#!/usr/bin/env node
// Adds a printer that keeps every job's file in a folder, through the service API of the TavrelService
// running on this machine, and prints its IPP address.
//   PASSWORD=... node scripts/folder-printer.js USER FOLDER [NAME]
// USER is an administrator (root, or a member of sudo, wheel or adm); the password, checked by PAM, comes
// from the environment: a command line is readable by every user of the machine.
'use strict';

const crypto = require('crypto');
const path = require('path');
// Debian's node-ws lives outside node's own search path.
function load_ws() {
  try {
    return require('ws');
  } catch (error) {
    return require('/usr/share/nodejs/ws');
  }
}
const WebSocket = load_ws();
const fs = require('fs');

const [user, folder, name = 'Folder printer'] = process.argv.slice(2);
const password = process.env.PASSWORD;
if (!user || password === undefined || !folder || process.argv.length > 5) {
  console.error('usage: PASSWORD=... node scripts/folder-printer.js USER FOLDER [NAME]');
  process.exit(2);
}

// A printer row whose jobs stay in the folder ("virtual" 2), shared in every namespace.
const uuid = crypto.randomUUID().toUpperCase();
const printer = {
  oid: 0,
  klass: 'printer',
  uuid,
  name,
  'display-name': name,
  directory: path.resolve(folder),
  visible: true,
  'auto-enable': true,
  ___attrs: {virtual: '2'}, // attributes are text
};

const socket = new WebSocket('ws://127.0.0.1:9631/jsonrpc');
const pending = new Map();
let next = 1;
function call(method, params) {
  const id = next++;
  socket.send(JSON.stringify({jsonrpc: '2.0', id, method, params}));
  return new Promise((resolve, reject) => pending.set(id, {resolve, reject}));
}
socket.on('message', (data) => {
  const message = JSON.parse(data);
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
  console.error(`the service does not answer on port 9631: ${error.message}`);
  process.exit(1);
});
fs.mkdirSync(path.resolve(folder), {recursive: true});
socket.on('open', async () => {
  try {
    const login = await call('login', [user, password]);
    const status = await call('update_services', [login[0], [printer]]);
    if (Array.isArray(status) ? status[0] !== 0 : status !== 0 && status !== undefined && status !== null)
      throw new Error(`update_services answered ${JSON.stringify(status)}`);
    console.log(`ipp://localhost:9631/printer/${uuid}`);
    socket.close();
  } catch (error) {
    console.error(error.message);
    process.exit(1);
  }
});
