-- Connections per client address. A browser opens a handful at a time; a client that holds many
-- more (each with a request whose body never comes) would take every connection of the web
-- server and the REST API behind it. Run by lighttpd's mod_magnet when a request's header has
-- arrived, before anything else looks at the request: past the limit the request is answered
-- 503 at once and, its body unread, the connection is closed. Each lighttpd worker process counts
-- its own connections.
local limit = 32

local r = lighty.r
local address = r.req_attr["request.remote-addr"]
local held = 0
for other in lighty.server.irequests() do
  if other.req_attr["request.remote-addr"] == address then
    held = held + 1
    if held > limit then
      r.resp_header["Retry-After"] = "10"
      return 503
    end
  end
end
return 0
