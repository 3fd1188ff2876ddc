-- wrk script of wrk_bench.py, one of two loads:
--   ROUTE set: GET ROUTE with the administrator's session (COOKIE);
--   else: POST /plugin-api/v1/call with BODY, each request with the next plugin's token
--   (TOKENS: a file of tokens, one a line).
-- done() prints the p99 latency in microseconds and the failed requests.
local route = os.getenv("ROUTE")
local headers = {}
local tokens = {}
local body = os.getenv("BODY")
local next = 0

if route then
  headers["Cookie"] = os.getenv("COOKIE")
else
  headers["Content-Type"] = "application/json"
  for line in io.lines(os.getenv("TOKENS")) do
    if #line > 0 then tokens[#tokens + 1] = line end
  end
end

function setup(thread)
  -- Each thread starts at a different token.
  thread:set("offset", math.random(100000))
end

function init(args)
  next = offset or 0
end

request = function()
  if route then
    return wrk.format("GET", route, headers)
  end
  next = next % #tokens + 1
  headers["Authorization"] = "Bearer " .. tokens[next]
  return wrk.format("POST", "/plugin-api/v1/call", headers, body)
end

function done(summary, latency, requests)
  io.write(string.format("p99_us %d\n", latency:percentile(99)))
  local e = summary.errors
  io.write(string.format("errors %d\n", e.status + e.connect + e.read + e.write + e.timeout))
end
