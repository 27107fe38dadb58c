#!/usr/bin/env node
// A BACnet/IP device on node-bacnet, for the BACnet plug-in's tests and its
// example.  It answers Who-Is (with a unicast I-Am), ReadProperty,
// WriteProperty and SubscribeCOV, and sends confirmed or unconfirmed COV
// notifications to its subscribers.
//
// Its transport: a socket on IP:PORT for unicast (127.0.0.2 by default, so that
// the plug-in on 127.0.0.1 shares the port) and one bound to the broadcast
// address BCAST:PORT that receives the plug-in's Who-Is.  Senders are always
// reported as "address:port": node-bacnet drops requests from a bare
// "127.0.0.1" as its own.
//
// Standard output: one JSON event a line (ready, rx, whoIs, read, write,
// subscribe, notified, pong).  Standard input: one JSON command a line:
//   {"cmd":"set","object":[T,I],"property":P,"values":[{"type":4,"value":1.5}],"notify":true}
//   {"cmd":"notify","object":[T,I],"property":P,"values":[...],"confirmed":true,
//    "to":"127.0.0.1:47808","processId":0,"device":N,"timeRemaining":60}
//   {"cmd":"delay","ms":1500}        answers after that time
//   {"cmd":"quiet","on":true}        answers nothing, not even Who-Is
//   {"cmd":"refuse","service":"writeProperty","count":1,"class":2,"code":40}
//   {"cmd":"duplicate","on":true}    every Simple-ACK of a write sent twice
//   {"cmd":"ping","id":1}            answered with {"ev":"pong","id":1}
// Each answer sent is reported as {"ev":"answered","service":S,"invokeId":N}; a
// ReadProperty ACK adds "object", "property" and the "values" it carried.
//
// --initial: a new subscription gets a notification of the object's value at
// once, as the standard asks of a device.  Example mode (--demo, with
// --initial) serves the objects of examples/bacnet.json, changes analog-input 1
// every 2 s and binary-input 2 every 10 s, and prints what it does on standard
// error instead of the JSON events (--json keeps them).
'use strict';

const dgram = require('dgram');
const EventEmitter = require('events').EventEmitter;
const readline = require('readline');
const Bacnet = require('node-bacnet');
const services = require('node-bacnet/lib/services');

const args = {ip: '127.0.0.2', port: Number(process.env.BACNET_IP_PORT || 47808), bcast: '127.255.255.255',
  device: 1001, demo: false, initial: false, json: false};
for (let i = 2; i < process.argv.length; ++i) {
  const a = process.argv[i];
  if (a === '--demo') args.demo = args.initial = true;
  else if (a === '--initial') args.initial = true;
  else if (a === '--json') args.json = true;
  else if (a === '--ip') args.ip = process.argv[++i];
  else if (a === '--port') args.port = Number(process.argv[++i]);
  else if (a === '--bcast') args.bcast = process.argv[++i];
  else if (a === '--device') args.device = Number(process.argv[++i]);
  else {
    process.stderr.write('usage: device.js [--ip A] [--port P] [--bcast A] [--device N] [--initial] [--demo] [--json]\n');
    process.exit(2);
  }
}

const T = {AI: 0, AO: 1, AV: 2, BI: 3, DEVICE: 8};
const P = {PRESENT_VALUE: 85, SYSTEM_STATUS: 112, OBJECT_NAME: 77};
const TAG = {NULL: 0, BOOLEAN: 1, UNSIGNED: 2, SIGNED: 3, REAL: 4, DOUBLE: 5, CHARSTRING: 7, ENUMERATED: 9};

function emit(ev) {
  if (!args.demo || args.json) process.stdout.write(JSON.stringify(ev) + '\n');
}

function say(text) {
  if (args.demo) process.stderr.write(new Date().toISOString().substr(11, 12) + ' device ' + args.device + ': ' + text + '\n');
}

// Both sockets, as node-bacnet's transport.
class LoopTransport extends EventEmitter {
  constructor() {
    super();
    this.uni = dgram.createSocket({type: 'udp4', reuseAddr: true});
    this.bc = dgram.createSocket({type: 'udp4', reuseAddr: true});
    const onMessage = (via) => (msg, rinfo) => {
      const from = rinfo.address + ':' + rinfo.port;
      emit({ev: 'rx', from, via, hex: msg.toString('hex')});
      this.emit('message', msg, from);
    };
    this.uni.on('message', onMessage('unicast'));
    this.bc.on('message', onMessage('broadcast'));
    this.uni.on('error', (e) => this.emit('error', e));
    this.bc.on('error', (e) => this.emit('error', e));
  }
  getBroadcastAddress() { return args.bcast + ':' + args.port; }
  getMaxPayload() { return 1482; }
  send(buffer, offset, receiver) {
    const [address, port] = (receiver || this.getBroadcastAddress()).split(':');
    this.uni.send(buffer, 0, offset, Number(port) || args.port, address);
  }
  open() {
    let bound = 0;
    const done = () => { if (++bound === 2) this.emit('listening'); };
    this.uni.bind(args.port, args.ip, () => { this.uni.setBroadcast(true); done(); });
    this.bc.bind(args.port, args.bcast, done);
  }
  close() { this.uni.close(); this.bc.close(); }
}

// A write whose value node-bacnet cannot decode (an unsigned above 2^48) is
// still answered: with an Error, and reported as undecodable.
const writeDecode = services.writeProperty.decode;
services.writeProperty.decode = (buffer, offset, length) => {
  try {
    return writeDecode(buffer, offset, length);
  } catch (e) {
    return {len: length, objectId: {type: -1, instance: -1},
      value: {property: {id: -1, index: 0xFFFFFFFF}, value: [], priority: 16}, undecodable: String(e.message)};
  }
};

const client = new Bacnet({transport: new LoopTransport(), apduTimeout: 6000});
const objects = new Map();  // "type:instance" -> Map(property -> values)
const subscriptions = [];   // {to, processId, object, confirmed, lifetime}
let delayMs = 0;
let quiet = false;
let duplicate = false;
const refusals = {};        // service -> {count, cls, code}

function key(o) { return o[0] + ':' + o[1]; }
function setProp(o, prop, values) {
  if (!objects.has(key(o))) objects.set(key(o), new Map());
  objects.get(key(o)).set(prop, values);
}
function getProp(o, prop) {
  const m = objects.get(key(o));
  return m && m.get(prop);
}

setProp([T.DEVICE, args.device], P.SYSTEM_STATUS, [{type: TAG.ENUMERATED, value: 0}]);
setProp([T.DEVICE, args.device], P.OBJECT_NAME, [{type: TAG.CHARSTRING, value: 'KVO test device'}]);

// An answer, after the delay in force; what it carried goes with its event.
function later(service, invokeId, fn, carried) {
  const send = () => {
    fn();
    emit(Object.assign({ev: 'answered', service, invokeId}, carried));
  };
  if (delayMs > 0) setTimeout(send, delayMs);
  else send();
}

// An Error instead of the answer while a refusal of the service is armed.
function refused(service, sender, invokeId, choice) {
  const r = refusals[service];
  if (!r || r.count === 0) return false;
  if (r.count > 0) --r.count;
  later(choice, invokeId, () => client.errorResponse(sender, choice, invokeId, r.cls, r.code));
  return true;
}

client.on('whoIs', (m) => {
  if (quiet) return;
  const low = m.payload.lowLimit, high = m.payload.highLimit;
  emit({ev: 'whoIs', from: m.header.sender.address, low, high});
  if (low !== undefined && (args.device < low || args.device > high)) return;
  say('Who-Is from ' + m.header.sender.address + ', I-Am ' + args.device);
  client.iAmResponse(m.header.sender, args.device, 3, 0);
});

client.on('readProperty', (m) => {
  if (quiet) return;
  const o = [m.payload.objectId.type, m.payload.objectId.instance];
  const prop = m.payload.property;
  emit({ev: 'read', from: m.header.sender.address, invokeId: m.invokeId, object: o, property: prop.id, index: prop.index});
  if (refused('readProperty', m.header.sender, m.invokeId, 12)) return;
  const values = getProp(o, prop.id);
  later(12, m.invokeId, () => {
    if (!values) client.errorResponse(m.header.sender, 12, m.invokeId, 2, objects.has(key(o)) ? 32 : 31);
    else client.readPropertyResponse(m.header.sender, m.invokeId, m.payload.objectId, prop, values);
  }, values ? {object: o, property: prop.id, values} : undefined);
});

client.on('writeProperty', (m) => {
  if (quiet) return;
  const o = [m.payload.objectId.type, m.payload.objectId.instance];
  const w = m.payload.value;
  emit({ev: 'write', from: m.header.sender.address, invokeId: m.invokeId, object: o, property: w.property.id,
    index: w.property.index, values: w.value, priority: w.priority, undecodable: m.payload.undecodable || null});
  if (m.payload.undecodable) {
    later(15, m.invokeId, () => client.errorResponse(m.header.sender, 15, m.invokeId, 2, 37));
    return;
  }
  if (refused('writeProperty', m.header.sender, m.invokeId, 15)) return;
  say('WriteProperty ' + key(o) + ' property ' + w.property.id + ' = ' + JSON.stringify(w.value));
  setProp(o, w.property.id, w.value);
  later(15, m.invokeId, () => {
    client.simpleAckResponse(m.header.sender, 15, m.invokeId);
    if (duplicate) client.simpleAckResponse(m.header.sender, 15, m.invokeId);
  });
});

client.on('subscribeCov', (m) => {
  if (quiet) return;
  const s = m.payload;
  const o = [s.monitoredObjectId.type, s.monitoredObjectId.instance];
  emit({ev: 'subscribe', from: m.header.sender.address, invokeId: m.invokeId, object: o,
    processId: s.subscriberProcessId, lifetime: s.lifetime, confirmed: s.issueConfirmedNotifications,
    cancel: s.cancellationRequest});
  if (refused('subscribeCov', m.header.sender, m.invokeId, 5)) return;
  say('SubscribeCOV ' + key(o) + ' from ' + m.header.sender.address + ' for ' + s.lifetime + ' s');
  const i = subscriptions.findIndex((x) => x.to === m.header.sender.address && key(x.object) === key(o) &&
    x.processId === s.subscriberProcessId);
  if (i >= 0) subscriptions.splice(i, 1);
  if (!s.cancellationRequest) {
    subscriptions.push({to: m.header.sender.address, processId: s.subscriberProcessId, object: o,
      confirmed: s.issueConfirmedNotifications, lifetime: s.lifetime});
  }
  later(5, m.invokeId, () => {
    client.simpleAckResponse(m.header.sender, 5, m.invokeId);
    const values = getProp(o, P.PRESENT_VALUE);
    if (args.initial && !s.cancellationRequest && values) {
      notify({object: o, values, to: m.header.sender.address, processId: s.subscriberProcessId,
        confirmed: s.issueConfirmedNotifications, timeRemaining: s.lifetime});
    }
  });
});

function notify(c) {
  const o = c.object;
  const targets = c.to ? [{to: c.to, processId: c.processId || 0, confirmed: c.confirmed !== false, lifetime: 60}]
    : subscriptions.filter((s) => key(s.object) === key(o));
  for (const s of targets) {
    const confirmed = c.confirmed === undefined ? s.confirmed : c.confirmed;
    const processId = c.processId === undefined ? s.processId : c.processId;
    const device = c.device === undefined ? args.device : c.device;
    const remaining = c.timeRemaining === undefined ? s.lifetime : c.timeRemaining;
    const values = [{property: {id: c.property === undefined ? P.PRESENT_VALUE : c.property}, value: c.values}];
    const objectId = {type: o[0], instance: o[1]};
    if (confirmed) {
      client.confirmedCOVNotification(s.to, objectId, processId, device, remaining, values, {}, (err) => {
        emit({ev: 'notified', to: s.to, object: o, ok: !err, error: err ? String(err.message) : null});
      });
    } else {
      client.unconfirmedCOVNotification(s.to, processId, device, objectId, remaining, values);
      emit({ev: 'notified', to: s.to, object: o, ok: true, confirmed: false});
    }
  }
}

// Dates and times come as texts in the commands.
function values(list) {
  return (list || []).map((v) => (v.type === 10 || v.type === 11) && typeof v.value === 'string'
    ? Object.assign({}, v, {value: new Date(v.value)}) : v);
}

function command(c) {
  if (c.values) c.values = values(c.values);
  switch (c.cmd) {
    case 'set':
      setProp(c.object, c.property === undefined ? P.PRESENT_VALUE : c.property, c.values);
      if (c.notify) notify({object: c.object, property: c.property, values: c.values,
        confirmed: c.notify === 'unconfirmed' ? false : c.notify === 'confirmed' ? true : undefined});
      break;
    case 'notify': notify(c); break;
    case 'delay': delayMs = c.ms || 0; break;
    case 'quiet': quiet = !!c.on; break;
    case 'duplicate': duplicate = !!c.on; break;
    case 'refuse': refusals[c.service] = {count: c.count === undefined ? 1 : c.count, cls: c.class || 2, code: c.code || 40}; break;
    case 'ping': break;
    default: emit({ev: 'unknown', cmd: c.cmd}); return;
  }
  if (c.cmd === 'ping') emit({ev: 'pong', id: c.id});
}

const commands = readline.createInterface({input: process.stdin});
commands.on('line', (line) => {
  if (!line.trim()) return;
  try {
    command(JSON.parse(line));
  } catch (e) {
    emit({ev: 'unknown', error: String(e.message)});
  }
});
// a test that goes away takes its device with it
commands.on('close', () => { if (!args.demo) process.exit(0); });

client.on('error', (e) => { process.stderr.write('device: ' + e.message + '\n'); process.exit(1); });
client.on('listening', () => {
  emit({ev: 'ready', port: args.port});
  say('listening on ' + args.ip + ':' + args.port + ' and ' + args.bcast + ':' + args.port);
  if (args.demo) demo();
});

// ---- example mode ----

function demo() {
  setProp([T.AI, 1], P.PRESENT_VALUE, [{type: TAG.REAL, value: 5.0}]);
  setProp([T.BI, 2], P.PRESENT_VALUE, [{type: TAG.ENUMERATED, value: 0}]);
  setProp([T.AV, 3], P.PRESENT_VALUE, [{type: TAG.REAL, value: 20.0}]);
  let t = 0;
  setInterval(() => {
    t += 2;
    const temp = Math.round((5 + 3 * Math.sin(t / 20)) * 10) / 10;
    command({cmd: 'set', object: [T.AI, 1], values: [{type: TAG.REAL, value: temp}], notify: true});
    say('analog-input 1 = ' + temp);
    if (t % 10 === 0) {
      const on = (t / 10) % 2;
      command({cmd: 'set', object: [T.BI, 2], values: [{type: TAG.ENUMERATED, value: on}], notify: true});
      say('binary-input 2 = ' + (on ? 'active' : 'inactive'));
    }
  }, 2000);
}
