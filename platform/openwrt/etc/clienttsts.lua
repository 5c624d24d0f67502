-- Settings script: reads one section of the gwconf configuration and sends
-- it to the daemon's settings channel (127.0.0.1:3333) as one message of
-- key="value"; pairs, beginning with enable, mode and baud.
--   lua /etc/clienttsts.lua <mode>
package.path = "@STANDINS@/lib/?.lua;" .. package.path
local standin = require("standin")
local socket = require("socket")

local root = standin.root("clienttsts.lua")
local mode = arg[1]
standin.record(root, "clienttsts.lua", { mode or "" })
if not mode or not mode:match("^[%w_]+$") then
    io.stderr:write("usage: lua /etc/clienttsts.lua <section>\n")
    os.exit(1)
end

-- Where each mode's settings live in gwconf.
local sectionType = { tcpserver = "port", hostname = "domainname" }

-- uci show prints name.section.option='value' with ' written as '\''.
local function unquote(v)
    local out, i = {}, 1
    while i <= #v do
        local c = v:sub(i, i)
        if c == "'" then
            local j = v:find("'", i + 1, true) or (#v + 1)
            out[#out + 1] = v:sub(i + 1, j - 1)
            i = j + 1
        elseif c == "\\" then
            out[#out + 1] = v:sub(i + 1, i + 1)
            i = i + 2
        else
            out[#out + 1] = c
            i = i + 1
        end
    end
    return table.concat(out)
end

local function section(typeName)
    local opts, order = {}, {}
    local p = io.popen("uci -q show gwconf.@" .. typeName .. "[0]")
    for line in p:lines() do
        local opt, value = line:match("^gwconf%.[%w_]+%.([%w_]+)=(.*)$")
        if opt then
            if opts[opt] == nil then order[#order + 1] = opt end
            opts[opt] = unquote(value)
        end
    end
    p:close()
    return opts, order
end

local opts, order = section(sectionType[mode] or mode)
local baud = opts.baud
if baud == nil then
    local serial = section("serial")
    baud = serial.baud or "9600"
end

local parts = {
    'enable="' .. (opts.enable or "0") .. '";',
    'mode="' .. mode .. '";',
    'baud="' .. baud .. '";',
}
for _, k in ipairs(order) do
    if k ~= "enable" and k ~= "mode" and k ~= "baud" then
        parts[#parts + 1] = k .. '="' .. opts[k] .. '";'
    end
end
local message = table.concat(parts)

local tcp = socket.tcp()
tcp:settimeout(2)
local ok, err = tcp:connect("127.0.0.1", 3333)
if not ok then
    io.stderr:write("clienttsts.lua: settings channel: " .. tostring(err) .. "\n")
    os.exit(1)
end
tcp:send(message)
tcp:close()
os.exit(0)
