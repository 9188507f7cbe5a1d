-- wrk script: 16 GET /health requests in every write (pipelined load shape).
init = function(args)
  local batch = {}
  for i = 1, 16 do
    batch[i] = wrk.format("GET", "/health")
  end
  pipelined = table.concat(batch)
end

request = function()
  return pipelined
end
