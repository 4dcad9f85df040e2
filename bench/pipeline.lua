-- wrk sends DEPTH requests (16 unless given after --) in each write, as a
-- pipelining client does, and counts every answer.
init = function(args)
  local depth = tonumber(args[1]) or 16
  local requests = {}
  for i = 1, depth do
    requests[i] = wrk.format(nil, "/")
  end
  batch = table.concat(requests)
end

request = function()
  return batch
end
