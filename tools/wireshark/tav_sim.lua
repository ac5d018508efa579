-- Wireshark dissector for the channels between tav_sim and its server.
--
-- Every message is a 32-byte little-endian header (magic 0x43215678, channel
-- id, type, value, seq, MD5 digest) and an optional body. One UDP datagram is
-- one message. On TCP the messages follow each other with no length field;
-- each segment is cut at the next header, as the daemon cuts each read:
-- from 12 bytes on, the magic with a known type 8 bytes after it.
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
-- Byte 8 values at which a TCP segment is cut: towards the daemon the ones
-- its receiver knows (a MSG_POWER_CTRL behind another message stays part of
-- it, as the daemon reads it); from the daemon every type it sends.
local cut_down = { [0] = true, [1] = true, [10] = true, [11] = true, [50] = true, [60] = true,
  [100] = true, [200] = true, [201] = true }
local cut_up = { [0] = true, [1] = true, [10] = true, [11] = true, [93] = true, [100] = true,
  [201] = true }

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

proto.prefs.key = Pref.string("Channel key", "", "The channels' key (TAV key); empty: digests are not checked")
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

-- A message's bytes, deciphered when they are enciphered and a key is known;
-- the tvb to read and whether it was deciphered.
local function plain_tvb(tvb, raw)
  local rc4_key = proto.prefs.rc4_key
  if raw:sub(1, 4) == MAGIC or rc4_key == "" then return tvb, false end
  local plain = rc4(rc4_key, raw)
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

-- Each segment on its own, cut as the daemon cuts a read.
local function dissect_tcp(tvb, pinfo, root)
  local up = server_ports[pinfo.dst_port] == "tcp"
  local cut = up and cut_up or cut_down
  local raw = tvb:raw()
  local n = #raw
  -- With RC4 every message starts with the same enciphered magic and type.
  local ks = string.rep("\0", 9)
  if proto.prefs.rc4_key ~= "" and raw:sub(1, 4) ~= MAGIC then ks = rc4(proto.prefs.rc4_key, ks) end
  local magic = ""
  for k = 1, 4 do magic = magic .. string.char(bxor(MAGIC:byte(k), ks:byte(k))) end
  local ks8 = ks:byte(9)
  local summaries = {}
  local cur, len = 0, n
  while len > 11 do
    local p = nil
    for q = cur + 12, cur + len - 1 do
      if raw:sub(q + 1, q + 4) == magic then
        local t = raw:byte(q + 9)
        -- Beyond the read the daemon's buffer holds zeros.
        t = t and bxor(t, ks8) or 0
        if cut[t] then
          p = q
          break
        end
      end
    end
    if not p then break end
    show(tvb, pinfo, root, up, cur, p - cur, summaries)
    len = len - (p - cur)
    cur = p
  end
  if len > 11 then
    show(tvb, pinfo, root, up, cur, len, summaries)
  elseif len > 0 then
    local tree = root:add(proto, tvb(cur, len))
    tree:add(f.dropped, tvb(cur, len))
    tree:append_text(": " .. len .. " bytes dropped (shorter than 12)")
    summaries[#summaries + 1] = "dropped " .. len .. " bytes"
  end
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
