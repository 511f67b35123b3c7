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
const os = require('os');

const [user, folder, name = 'Folder printer'] = process.argv.slice(2);
const password = process.env.PASSWORD;
if (!user || password === undefined || !folder || process.argv.length > 5) {
  console.error('usage: PASSWORD=... node scripts/folder-printer.js USER FOLDER [NAME]');
  process.exit(2);
}
const target = path.resolve(folder);

// Papers as the settings window's "+" loads them: every usual size but "L (Photo)", Letter first (the
// default). Each row: PWG name, shown name, class (0 plain, 1 photo, 2 envelope), size id, width and
// height in hundredths of a millimetre and in points.
const papers = [
  ['na_letter_8.5x11in', 'Letter', 0, 5, 21590, 27940, 612, 792],
  ['na_legal_8.5x14in', 'Legal', 0, 4, 21590, 35560, 612, 1008],
  ['iso_a3_297x420mm', 'A3', 0, 11, 29700, 42000, 842, 1190],
  ['iso_a4_210x297mm', 'A4', 0, 0, 21000, 29700, 595, 842],
  ['iso_a5_148x210mm', 'A5', 1, 1, 14800, 21000, 420, 595],
  ['iso_a6_105x148mm', 'A6', 1, 2, 10500, 14800, 297, 420],
  ['na_index-3x5_3x5in', '3x5 (Photo)', 1, 7, 7630, 12700, 216, 360],
  ['na_index-4x6_4x6in', '4x6 (Photo)', 1, 9, 10160, 15240, 289, 431],
  ['na_5x7_5x7in', '5x7 (Photo)', 1, 10, 12700, 17780, 360, 504],
  ['na_number-10_4.125x9.5in', '#10 (Envelope)', 2, 6, 10477, 24130, 297, 684],
  ['iso_dl_110x220mm', 'DL', 2, 3, 11000, 22000, 312, 624],
];

// A virtual printer ("virtual" 2: its jobs stay in the folder) as the settings window makes one: colour,
// every paper loaded, shared in every namespace.
const uuid = crypto.randomUUID();
const printer = {
  oid: 0,
  klass: 'printer',
  uuid,
  name,
  'display-name': name,
  type: 4,
  location: `Tavrel @ ${os.hostname()}`,
  make: 'Tavrel',
  model: 'Virtual Printer',
  hardware_flags: 4,
  bpp: 24,
  copy: 99,
  duplex: false,
  landscape: false,
  media: papers.map(([pwg, shown, klass, type, width, height, widthPoints, heightPoints]) => ({
    name: pwg,
    'display-name': shown,
    klass,
    type,
    width,
    height,
    'width-points': widthPoints,
    'height-points': heightPoints,
    ready: true,
  })),
  directory: target,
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
  console.error(`the service does not answer on port 9631 (is TavrelService running?): ${error.message}`);
  process.exit(1);
});
// The folder is made only once the printer is: a refused login or a service that is down leaves nothing.
socket.on('open', async () => {
  let login;
  try {
    login = await call('login', [user, password]);
  } catch (error) {
    console.error(`the service refused the login of ${user} (${error.message}): ${user} is no user of this ` +
                  `computer, the password is wrong, ${user} is not root or a member of the groups sudo, wheel ` +
                  `or adm, or ${user} is locked for a while after repeated failures; the service's log says ` +
                  'why');
    process.exit(1);
  }
  try {
    const status = await call('update_services', [login[0], [printer]]);
    if (Array.isArray(status) ? status[0] !== 0 : status !== 0 && status !== undefined && status !== null)
      throw new Error(`update_services answered ${JSON.stringify(status)}`);
    fs.mkdirSync(target, {recursive: true});
    console.log(`ipp://localhost:9631/printer/${uuid}`);
    socket.close();
  } catch (error) {
    console.error(`the printer was not made: ${error.message}`);
    process.exit(1);
  }
});
