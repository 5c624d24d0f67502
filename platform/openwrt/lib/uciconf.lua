-- OpenWrt's configuration files (/etc/config/<package>) and the addressing
-- of "uci": package.section.option, where section is a name or @type[n]
-- (n counts from 0; negative n counts from the end).
local M = {}

-- Splits one line into words the way uci does: blanks separate, '...' and
-- "..." quote (adjacent pieces join), a backslash escapes outside single
-- quotes, '#' at the start of a word begins a comment.
local function words(line)
    local out, cur, have = {}, {}, false
    local i, n = 1, #line
    while i <= n do
        local c = line:sub(i, i)
        if c == " " or c == "\t" or c == "\r" or c == "\n" then
            if have then out[#out + 1] = table.concat(cur); cur, have = {}, false end
            i = i + 1
        elseif c == "#" and not have then
            break
        elseif c == "'" then
            local j = line:find("'", i + 1, true)
            if not j then return nil end
            cur[#cur + 1] = line:sub(i + 1, j - 1); have = true
            i = j + 1
        elseif c == '"' then
            i = i + 1
            while true do
                if i > n then return nil end
                local d = line:sub(i, i)
                if d == '"' then i = i + 1; break end
                if d == "\\" and i < n then i = i + 1; d = line:sub(i, i) end
                cur[#cur + 1] = d
                i = i + 1
            end
            have = true
        elseif c == "\\" and i < n then
            cur[#cur + 1] = line:sub(i + 1, i + 1); have = true
            i = i + 2
        else
            cur[#cur + 1] = c; have = true
            i = i + 1
        end
    end
    if have then out[#out + 1] = table.concat(cur) end
    return out
end

-- A package: { sections = { {name=, type=, anonymous=, options = {name -> value
-- or list}, order = {names}} } }
function M.parse(text)
    local pkg = { sections = {} }
    local sec
    local lineno = 0
    for line in (text .. "\n"):gmatch("([^\n]*)\n") do
        lineno = lineno + 1
        local w = words(line)
        if w == nil then return nil, "parse error on line " .. lineno end
        if #w > 0 then
            local kw = w[1]
            if kw == "package" then
                -- the package name comes from the file name
            elseif kw == "config" then
                if not w[2] then return nil, "parse error on line " .. lineno end
                sec = { type = w[2], name = w[3], anonymous = (w[3] == nil), options = {}, order = {} }
                pkg.sections[#pkg.sections + 1] = sec
            elseif kw == "option" or kw == "list" then
                if not sec or not w[2] then return nil, "parse error on line " .. lineno end
                local name, value = w[2], w[3] or ""
                if sec.options[name] == nil then sec.order[#sec.order + 1] = name end
                if kw == "option" then
                    sec.options[name] = value
                else
                    local cur = sec.options[name]
                    if type(cur) ~= "table" then cur = {} end
                    cur[#cur + 1] = value
                    sec.options[name] = cur
                end
            else
                return nil, "parse error on line " .. lineno
            end
        end
    end
    M.name_anonymous(pkg)
    return pkg
end

-- Anonymous sections get stable generated names, as uci shows them.
function M.name_anonymous(pkg)
    for i, s in ipairs(pkg.sections) do
        if s.anonymous then s.name = string.format("cfg%02x%04x", i, #s.type) end
    end
end

local function quote(v)
    return "'" .. v:gsub("'", "'\\''") .. "'"
end
M.quote = quote

function M.serialize(pkg)
    local out = {}
    for _, s in ipairs(pkg.sections) do
        if s.anonymous then
            out[#out + 1] = "config " .. s.type
        else
            out[#out + 1] = "config " .. s.type .. " " .. quote(s.name)
        end
        for _, name in ipairs(s.order) do
            local v = s.options[name]
            if type(v) == "table" then
                for _, item in ipairs(v) do out[#out + 1] = "\tlist " .. name .. " " .. quote(item) end
            elseif v ~= nil then
                out[#out + 1] = "\toption " .. name .. " " .. quote(v)
            end
        end
        out[#out + 1] = ""
    end
    return table.concat(out, "\n")
end

-- Finds a section by name or by @type[n].
function M.find_section(pkg, ref)
    local t, idx = ref:match("^@([%w_]+)%[(%-?%d+)%]$")
    if t then
        idx = tonumber(idx)
        local list = {}
        for _, s in ipairs(pkg.sections) do
            if s.type == t then list[#list + 1] = s end
        end
        if idx < 0 then idx = #list + idx end
        return list[idx + 1]
    end
    for _, s in ipairs(pkg.sections) do
        if s.name == ref then return s end
    end
    return nil
end

-- "pkg.section.option" -> pkg, section, option (option may be nil).
function M.split_key(key)
    local pkg, rest = key:match("^([%w_%-]+)%.(.+)$")
    if not pkg then return key:match("^([%w_%-]+)$") end
    local sec, opt = rest:match("^(@[%w_]+%[%-?%d+%])%.?(.*)$")
    if not sec then sec, opt = rest:match("^([%w_]+)%.?(.*)$") end
    if not sec then return nil end
    if opt == "" then opt = nil end
    if opt and not opt:match("^[%w_]+$") then return nil end
    return pkg, sec, opt
end

return M
