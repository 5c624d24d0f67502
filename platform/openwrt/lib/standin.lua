-- Shared by the OpenWrt stand-ins: the device root they work under and the
-- log of every call. A stand-in never acts on this machine: without a device
-- root it refuses to run.
local M = {}

function M.root(tool)
    local root = os.getenv("BRIDGED_ROOT")
    if root == nil or root == "" then
        io.stderr:write(tool .. ": BRIDGED_ROOT is not set; refusing to run\n")
        os.exit(1)
    end
    return (root:gsub("/+$", ""))
end

-- Whether the path exists (a directory too): renaming a path onto itself
-- succeeds exactly then, and costs no process.
function M.exists(path)
    return os.rename(path, path) ~= nil
end

-- mkdir -p, run only when the directory is not there yet: a stand-in runs
-- for every command of the daemon, and a process more per call adds up.
function M.ensure_dir(dir)
    if not M.exists(dir) then
        os.execute("mkdir -p '" .. dir:gsub("'", "'\\''") .. "'")
    end
end

-- One line per call: the tool and its arguments, each argument quoted when
-- it holds anything but plain characters.
function M.record(root, tool, args)
    M.ensure_dir(root .. "/var/log")
    local parts = { tool }
    for _, a in ipairs(args) do
        if a:match("^[%w%./_:@=%-%[%]]+$") then
            parts[#parts + 1] = a
        else
            parts[#parts + 1] = "'" .. a:gsub("'", "'\\''") .. "'"
        end
    end
    local f = io.open(root .. "/var/log/standins.log", "a")
    if f then
        f:write(table.concat(parts, " "), "\n")
        f:close()
    end
end

function M.read_file(path)
    local f = io.open(path, "rb")
    if not f then return nil end
    local s = f:read("a")
    f:close()
    return s
end

-- Output of a command run in this machine's (the namespace's) view.
function M.capture(cmd)
    local p = io.popen(cmd .. " 2>/dev/null", "r")
    if not p then return "" end
    local s = p:read("a") or ""
    p:close()
    return s
end

return M
