-- Wireshark dissector for the channels between tav_sim and its server.
--
-- Every message is a 32-byte little-endian header (magic 0x43215678, channel
-- id, type, value, seq, MD5 digest) and an optional body. One UDP datagram is
-- one message. On TCP the messages follow each other with no length field;
-- the stream is cut into messages as the daemon cuts it (see dissect_tcp).
--
-- With the channel key as a preference the digest is checked: MD5 of the key,
-- seq as a signed decimal number and the channel id in lower-case hex. With
-- the RC4 key as a preference enciphered messages are deciphered, each from
-- its own fresh key schedule, as every sender enciphers them.
--
-- Written apart from the daemon's code on purpose: MD5 and RC4 are done here
-- in plain Lua (Wireshark's Lua has no MD5 for scripts), so that a fault in
-- the daemon's digest, MD5 or RC4 shows up as a bad digest or garbage here.
--
-- Load: tshark -X lua_script:tav_sim.lua, or copy it to Wireshark's plugin
-- folder (the install rule does). Preferences: tav_sim.key, tav_sim.rc4_key,
-- tav_sim.udp_ports, tav_sim.tcp_ports.

local band, bor, bxor, bnot, lrotate = bit32.band, bit32.bor, bit32.bxor, bit32.bnot, bit32.lrotate

-- MD5 (RFC 1321) of a Lua string; the 16 digest bytes as a string.
local md5
do
  local K = {}
  for i = 0, 63 do K[i] = math.floor(math.abs(math.sin(i + 1)) * 2 ^ 32) % 2 ^ 32 end
  local S = {}
  local shifts = { { 7, 12, 17, 22 }, { 5, 9, 14, 20 }, { 4, 11, 16, 23 }, { 6, 10, 15, 21 } }
  for i = 0, 63 do S[i] = shifts[math.floor(i / 16) + 1][i % 4 + 1] end

  local function le32(n)
    return string.char(n % 256, math.floor(n / 256) % 256, math.floor(n / 65536) % 256,
      math.floor(n / 16777216) % 256)
  end

  md5 = function(msg)
    local bits = #msg * 8
    msg = msg .. "\128" .. string.rep("\0", (55 - #msg) % 64) ..
        le32(bits % 2 ^ 32) .. le32(math.floor(bits / 2 ^ 32))
    local a0, b0, c0, d0 = 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476
    local M = {}
    for chunk = 1, #msg, 64 do
      for i = 0, 15 do
        local b1, b2, b3, b4 = msg:byte(chunk + i * 4, chunk + i * 4 + 3)
        M[i] = b1 + b2 * 256 + b3 * 65536 + b4 * 16777216
      end
      local A, B, C, D = a0, b0, c0, d0
      for i = 0, 63 do
        local F, g
        if i < 16 then
          F, g = bor(band(B, C), band(bnot(B), D)), i
        elseif i < 32 then
          F, g = bor(band(D, B), band(bnot(D), C)), (5 * i + 1) % 16
        elseif i < 48 then
          F, g = bxor(B, C, D), (3 * i + 5) % 16
        else
          F, g = bxor(C, bor(B, bnot(D))), (7 * i) % 16
        end
        F = (F + A + K[i] + M[g]) % 2 ^ 32
        A, D, C = D, C, B
        B = (B + lrotate(F, S[i])) % 2 ^ 32
      end
      a0, b0, c0, d0 = (a0 + A) % 2 ^ 32, (b0 + B) % 2 ^ 32, (c0 + C) % 2 ^ 32, (d0 + D) % 2 ^ 32
    end
    return le32(a0) .. le32(b0) .. le32(c0) .. le32(d0)
  end
end

-- RC4 over a Lua string from a fresh key schedule (enciphers and deciphers).
local function rc4(key, data)
  local S = {}
  for i = 0, 255 do S[i] = i end
  local j, L = 0, #key
  for i = 0, 255 do
    j = (j + S[i] + key:byte(i % L + 1)) % 256
    S[i], S[j] = S[j], S[i]
  end
  local out = {}
  local i = 0
  j = 0
  for n = 1, #data do
    i = (i + 1) % 256
    j = (j + S[i]) % 256
    S[i], S[j] = S[j], S[i]
    out[n] = string.char(bxor(data:byte(n), S[(S[i] + S[j]) % 256]))
  end
  return table.concat(out)
end

-- For the tests: the crypto above, reachable from another script (each
-- script has an environment of its own; _G is shared).
_G.tav_sim_crypto = { md5 = md5, rc4 = rc4 }

local function hex(s)
  return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

local MAGIC = "\x78\x56\x21\x43"
local HEADER = 32

local type_names = {
  [0] = "MSG_SIM_DATA",
  [1] = "MSG_KEEPALIVE",
  [10] = "MSG_SIM_ON",
  [11] = "MSG_SIM_OFF",
  [50] = "MSG_SIM_RESET",
  [60] = "MSG_REBOOT",
  [92] = "MSG_POWER_CTRL",
  [93] = "MSG_DEV_ON",
  [100] = "MSG_NET_CHECK",
  [200] = "MSG_STATE_QUERY",
  [201] = "MSG_STATE_REPLY",
}
-- Types that start a message in a TCP stream: towards the daemon the ones
-- its receiver looks for, from the daemon every type it sends.
local starts_down = { [0] = true, [1] = true, [10] = true, [11] = true, [50] = true, [60] = true,
  [92] = true, [100] = true, [200] = true, [201] = true }
local starts_up = { [0] = true, [1] = true, [10] = true, [11] = true, [93] = true, [100] = true,
  [201] = true }
-- The size of a message of the type; 0 for card data, which ends where the
-- next message starts.
local function fixed_size(type)
  if type == 0 then return 0 end
  if type == 100 then return 40 end
  return 32
end

local proto = Proto("tav_sim", "tav_sim channel protocol")

local digest_states = { [0] = "not checked (no key)", [1] = "good", [2] = "bad" }

local f = {
  magic = ProtoField.uint32("tav_sim.magic", "Magic", base.HEX),
  id = ProtoField.uint32("tav_sim.id", "Channel id", base.DEC),
  board = ProtoField.uint32("tav_sim.board", "Board id", base.DEC),
  slot = ProtoField.uint32("tav_sim.slot", "Slot", base.DEC),
  type = ProtoField.uint16("tav_sim.type", "Type", base.DEC, type_names),
  value = ProtoField.uint16("tav_sim.value", "Value", base.DEC),
  power = ProtoField.string("tav_sim.power_request", "Power request"),
  seq = ProtoField.uint32("tav_sim.seq", "Seq", base.DEC),
  digest = ProtoField.bytes("tav_sim.digest", "Digest"),
  digest_status = ProtoField.uint8("tav_sim.digest.status", "Digest status", base.DEC, digest_states),
  digest_expected = ProtoField.string("tav_sim.digest.expected", "Expected digest"),
  sim_data = ProtoField.bytes("tav_sim.sim_data", "SIM data"),
  net_check = ProtoField.bytes("tav_sim.net_check", "Network check data"),
  extra = ProtoField.bytes("tav_sim.extra", "Bytes after the header"),
  length = ProtoField.uint32("tav_sim.length", "Message length", base.DEC),
  direction = ProtoField.string("tav_sim.direction", "Direction"),
  rc4 = ProtoField.bool("tav_sim.rc4", "Deciphered with RC4"),
  dropped = ProtoField.bytes("tav_sim.dropped", "Dropped bytes"),
  continued = ProtoField.uint32("tav_sim.continued", "Card data continued at offset", base.DEC),
}
proto.fields = f

local e = {
  bad_digest = ProtoExpert.new("tav_sim.digest.bad.expert", "Digest does not match the channel key",
    expert.group.CHECKSUM, expert.severity.WARN),
  no_magic = ProtoExpert.new("tav_sim.no_magic", "No message header: the receiver drops these bytes",
    expert.group.MALFORMED, expert.severity.WARN),
  short = ProtoExpert.new("tav_sim.short", "Shorter than a header: missing fields read as zero",
    expert.group.MALFORMED, expert.severity.NOTE),
}
proto.experts = e

proto.prefs.key = Pref.string("Channel key", "", "TAV_KEY (SCHE_TAV_KEY) of the channels; empty: digests are not checked")
proto.prefs.rc4_key = Pref.string("RC4 key", "", "TAV_RC4_KEY of the channels; empty: no deciphering")
proto.prefs.udp_ports = Pref.range("UDP ports", "56011,56211", "The server's UDP ports", 65535)
proto.prefs.tcp_ports = Pref.range("TCP ports", "56012,56212", "The server's TCP ports", 65535)

-- Ports of the server, filled from the preferences.
local server_ports = {}

local function le_uint(s, pos, n)
  local v = 0
  for k = n, 1, -1 do v = v * 256 + (s:byte(pos + k - 1) or 0) end
  return v
end

-- Digest text: key, seq as a signed 32-bit decimal number, id in hex.
local function expected_digest(key, seq, id)
  local signed = seq >= 2 ^ 31 and seq - 2 ^ 32 or seq
  return md5(key .. string.format("%d", signed) .. string.format("%x", id))
end

-- One message (plain bytes in tvb); tree is its own subtree.
local function dissect_message(tvb, pinfo, tree, up, deciphered)
  local len = tvb:len()
  local raw = tvb:raw()
  tree:add(f.direction, up and "to the server" or "to the daemon"):set_generated()
  tree:add(f.length, len):set_generated()
  if deciphered then tree:add(f.rc4, true):set_generated() end
  if len < 4 or raw:sub(1, 4) ~= MAGIC then
    tree:add_proto_expert_info(e.no_magic)
    tree:add(f.dropped, tvb())
    return "no header"
  end
  if len < HEADER then tree:add_proto_expert_info(e.short) end
  local function field(pf, off, n, le)
    if off + n <= len then
      return le and tree:add_le(pf, tvb(off, n)) or tree:add(pf, tvb(off, n))
    end
    return tree:add(pf, 0):set_generated()
  end
  field(f.magic, 0, 4, true)
  local id = le_uint(raw, 5, 4)
  local ti = field(f.id, 4, 4, true)
  ti:add(f.board, math.floor(id / 1000)):set_generated()
  ti:add(f.slot, id % 1000):set_generated()
  local type = le_uint(raw, 9, 2)
  local type8 = type % 256 -- the receiver acts on byte 8 alone
  field(f.type, 8, 2, true)
  local value = le_uint(raw, 11, 2)
  local vi = field(f.value, 10, 2, true)
  if type8 == 92 then vi:add(f.power, value ~= 0 and "switch the slot off" or "switch it on"):set_generated() end
  local seq = le_uint(raw, 13, 4)
  field(f.seq, 12, 4, true)
  local name = type_names[type8] or string.format("type %d", type8)
  local summary = string.format("%s id=%d seq=%d", name, id, seq)
  if len >= HEADER then
    local di = tree:add(f.digest, tvb(16, 16))
    local key = proto.prefs.key
    if key ~= "" then
      local want = expected_digest(key, seq, id)
      if want == raw:sub(17, 32) then
        di:add(f.digest_status, 1):set_generated()
      else
        di:add(f.digest_status, 2):set_generated()
        di:add(f.digest_expected, hex(want)):set_generated()
        di:add_proto_expert_info(e.bad_digest)
        summary = summary .. " [bad digest]"
      end
    else
      di:add(f.digest_status, 0):set_generated()
    end
  end
  if len > HEADER then
    local body = tvb(HEADER)
    if type8 == 0 then
      tree:add(f.sim_data, body)
      summary = summary .. " " .. hex(raw:sub(HEADER + 1))
    elseif type8 == 100 then
      tree:add(f.net_check, body)
    else
      tree:add(f.extra, body)
    end
  end
  return summary
end

-- The first n keystream bytes of the RC4 key (all zero without one).
local keystream_cache = { key = nil, bytes = "" }
local function keystream(n)
  local key = proto.prefs.rc4_key
  if key == "" then return string.rep("\0", n) end
  if keystream_cache.key ~= key or #keystream_cache.bytes < n then
    keystream_cache.key = key
    keystream_cache.bytes = rc4(key, string.rep("\0", math.max(n, 2048)))
  end
  return keystream_cache.bytes:sub(1, n)
end

local function xor_at(raw, ks, off)
  local out = {}
  for i = 1, #raw do out[i] = string.char(bxor(raw:byte(i), ks:byte(off + i))) end
  return table.concat(out)
end

-- A message's bytes, deciphered when they are enciphered and a key is known;
-- the tvb to read and whether it was deciphered.
local function plain_tvb(tvb, raw)
  if raw:sub(1, 4) == MAGIC or proto.prefs.rc4_key == "" then return tvb, false end
  local plain = xor_at(raw, keystream(#raw), 0)
  return ByteArray.new(hex(plain)):tvb("Deciphered"), true
end

local function show(tvb, pinfo, root, up, from, len, summaries)
  local piece = tvb(from, len)
  local ptvb, deciphered = plain_tvb(piece:tvb(), piece:raw())
  local tree = root:add(proto, piece)
  local s = dissect_message(ptvb, pinfo, tree, up, deciphered)
  tree:append_text(": " .. s)
  summaries[#summaries + 1] = s
end

-- Bytes that go on with the card data of the message before them, which
-- the last segment ended in; off is where they lie in that message.
local function show_continued(tvb, root, from, len, off, summaries)
  local piece = tvb(from, len)
  local tree = root:add(proto, piece)
  tree:add(f.continued, off):set_generated()
  local raw = piece:raw()
  if proto.prefs.rc4_key ~= "" then
    raw = xor_at(raw, keystream(off + #raw), off)
    tree:add(f.rc4, true):set_generated()
    tree:add(f.sim_data, ByteArray.new(hex(raw)):tvb("Deciphered")())
  else
    tree:add(f.sim_data, piece)
  end
  local s = "card data continued " .. hex(raw)
  tree:append_text(": " .. s)
  summaries[#summaries + 1] = s
end

local function finish(pinfo, up, summaries)
  pinfo.cols.protocol = "TAV_SIM"
  pinfo.cols.info = (up and "up " or "down ") .. table.concat(summaries, "; ")
end

local function dissect_udp(tvb, pinfo, root)
  local up = server_ports[pinfo.dst_port] == "udp"
  local summaries = {}
  show(tvb, pinfo, root, up, 0, tvb:len(), summaries)
  finish(pinfo, up, summaries)
  return tvb:len()
end

-- Whether a message starts at p (0-based) of raw: "full" with the magic
-- and a type that starts one, "partial" when the bytes run out before the
-- type byte and those there fit, else nil. ks: the keystream's first bytes.
local function start_at(raw, p, ks, starts)
  local have = #raw - p
  for k = 1, math.min(have, 4) do
    if bxor(raw:byte(p + k), ks:byte(k)) ~= MAGIC:byte(k) then return nil end
  end
  if have < 9 then return "partial" end
  return starts[bxor(raw:byte(p + 9), ks:byte(9))] and "full" or nil
end

local function find_start(raw, from, ks, starts)
  for p = from, #raw - 1 do
    local kind = start_at(raw, p, ks, starts)
    if kind then return p, kind end
  end
  return #raw, nil
end

-- Per TCP stream and direction: how far the card data the last segment
-- ended in had come (0: it ended with its segment's message), as found on
-- the first pass, and for each frame what it was when the frame began.
local tcp_stream = Field.new("tcp.stream")
local open_by_stream = {}
local open_at_frame = {}

function proto.init()
  open_by_stream = {}
  open_at_frame = {}
end

-- A TCP stream cut as the daemon cuts it: a message starts at the magic with
-- a known type 8 bytes later; a message of fixed size ends at its size, or
-- where a message starts earlier (12 bytes in at the earliest); card data
-- ends where the next message starts, 32 bytes in at the earliest, or with
-- the segment. A start or a fixed-size message that the segment cuts off is
-- completed by the next segment; a segment that does not start with the
-- magic after card data goes on with that card data.
local function dissect_tcp(tvb, pinfo, root)
  local up = server_ports[pinfo.dst_port] == "tcp"
  local starts = up and starts_up or starts_down
  local raw = tvb:raw()
  local n = #raw
  local ks = keystream(9)
  if raw:sub(1, 4) == MAGIC then ks = string.rep("\0", 9) end
  local stream_key = tostring(tcp_stream() and tcp_stream().value) .. (up and "u" or "d")
  if not pinfo.visited then open_at_frame[pinfo.number] = open_by_stream[stream_key] or 0 end
  local open = open_at_frame[pinfo.number] or 0
  local summaries = {}
  local pos = 0
  local function defer(from, more)
    pinfo.desegment_offset = from
    pinfo.desegment_len = more
  end
  local function magic_at_start()
    for k = 1, math.min(n, 4) do
      if bxor(raw:byte(k), ks:byte(k)) ~= MAGIC:byte(k) then return false end
    end
    return n > 0
  end
  if open > 0 and not magic_at_start() then
    local stop, kind = find_start(raw, 1, ks, starts)
    show_continued(tvb, root, 0, stop, open, summaries)
    open = open + stop
    pos = stop
    if kind == "partial" then
      defer(pos, DESEGMENT_ONE_MORE_SEGMENT)
      pos = n
    end
  end
  while pos < n do
    local rem = n - pos
    local kind = start_at(raw, pos, ks, starts)
    if kind == "partial" then
      defer(pos, DESEGMENT_ONE_MORE_SEGMENT)
      break
    end
    open = 0
    if not kind then
      local next_pos = find_start(raw, pos + 1, ks, starts)
      local tree = root:add(proto, tvb(pos, next_pos - pos))
      tree:add_proto_expert_info(e.no_magic)
      tree:add(f.dropped, tvb(pos, next_pos - pos))
      tree:append_text(": " .. (next_pos - pos) .. " bytes without a header, dropped")
      summaries[#summaries + 1] = "dropped " .. (next_pos - pos) .. " bytes"
      pos = next_pos
    else
      local size = fixed_size(bxor(raw:byte(pos + 9), ks:byte(9)))
      for q = pos + 12, math.min(pos + math.max(size, HEADER), n) - 1 do
        if start_at(raw, q, ks, starts) == "full" then
          size = q - pos
          break
        end
      end
      if size > 0 then
        if rem < size then
          defer(pos, size - rem)
          break
        end
        show(tvb, pinfo, root, up, pos, size, summaries)
        pos = pos + size
      elseif rem < HEADER then
        defer(pos, DESEGMENT_ONE_MORE_SEGMENT)
        break
      else
        local next_pos, next_kind = find_start(raw, pos + HEADER, ks, starts)
        show(tvb, pinfo, root, up, pos, next_pos - pos, summaries)
        if next_kind == nil then open = next_pos - pos end
        if next_kind == "partial" then
          defer(next_pos, DESEGMENT_ONE_MORE_SEGMENT)
          break
        end
        pos = next_pos
      end
    end
  end
  if not pinfo.visited then open_by_stream[stream_key] = open end
  finish(pinfo, up, summaries)
  return n
end

local PT_TCP = 2
function proto.dissector(tvb, pinfo, root)
  if pinfo.port_type == PT_TCP then return dissect_tcp(tvb, pinfo, root) end
  return dissect_udp(tvb, pinfo, root)
end

local registered = {}

local function register_ports()
  local udp_table = DissectorTable.get("udp.port")
  local tcp_table = DissectorTable.get("tcp.port")
  for port, kind in pairs(registered) do
    (kind == "udp" and udp_table or tcp_table):remove(port, proto)
  end
  registered = {}
  server_ports = {}
  local function each(range, fn)
    for part in string.gmatch(range, "[^,%s]+") do
      local a, b = part:match("^(%d+)-(%d+)$")
      a, b = tonumber(a or part), tonumber(b or part)
      if a and b then for port = a, b do fn(port) end end
    end
  end
  each(tostring(proto.prefs.udp_ports), function(port)
    udp_table:add(port, proto)
    registered[port], server_ports[port] = "udp", "udp"
  end)
  each(tostring(proto.prefs.tcp_ports), function(port)
    tcp_table:add(port, proto)
    registered[port], server_ports[port] = "tcp", "tcp"
  end)
end

proto.prefs_changed = register_ports
register_ports()
