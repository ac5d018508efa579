-- Loaded after tav_sim.lua by the capture test: the dissector's MD5 and RC4
-- against published vectors (RFC 1321 appendix A.5, RFC 6229). Prints one
-- line per vector, "ok" or "FAIL", then a summary line.
local c
local function hex(s)
  return (s:gsub(".", function(ch) return string.format("%02x", ch:byte()) end))
end
local failed = 0
local function check(name, got, want)
  local ok = got == want
  if not ok then failed = failed + 1 end
  print(string.format("crypto_check %s %s%s", ok and "ok" or "FAIL", name, ok and "" or (": " .. got)))
end
local function run()
c = _G.tav_sim_crypto
local alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
for _, v in ipairs({
  { "", "d41d8cd98f00b204e9800998ecf8427e" },
  { "a", "0cc175b9c0f1b6a831c399e269772661" },
  { "abc", "900150983cd24fb0d6963f7d28e17f72" },
  { "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
  { "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b" },
  { alnum, "d174ab98d277d9f5a5611c2c9f419d9f" },
  { string.rep("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a" },
}) do
  check("md5(" .. #v[1] .. " bytes)", hex(c.md5(v[1])), v[2])
end
local zeros = string.rep("\0", 4112)
local ks = c.rc4("\1\2\3\4\5", zeros)
check("rc4 40-bit key at 0", hex(ks:sub(1, 16)), "b2396305f03dc027ccc3524a0a1118a8")
check("rc4 40-bit key at 16", hex(ks:sub(17, 32)), "6982944f18fc82d589c403a47a0d0919")
check("rc4 40-bit key at 240", hex(ks:sub(241, 256)), "28cb1132c96ce286421dcaadb8b69eae")
check("rc4 40-bit key at 4096", hex(ks:sub(4097, 4112)), "ff25b58995996707e51fbdf08b34d875")
local key16 = ""
for i = 1, 16 do key16 = key16 .. string.char(i) end
check("rc4 128-bit key at 0", hex(c.rc4(key16, zeros:sub(1, 16))), "9ac7cc9a609d1ef7b2932899cde41b97")
print(string.format("crypto_check done, %d failed", failed))
end

-- Run once every script is loaded, before the first packet.
local checker = Proto("tav_sim_crypto_check", "tav_sim crypto check")
local done = false
function checker.init()
  if done then return end
  done = true
  if not _G.tav_sim_crypto then
    print("crypto_check FAIL: tav_sim.lua is not loaded")
    return
  end
  run()
end
