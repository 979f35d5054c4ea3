# Read by CTest once the test programs have listed their tests. The test
# command runs more tests at once than there are processors; tests that play
# audio in real time and count on every frame arriving (the end-to-end
# programs, and the host's streams that expect no underrun) run alone, so
# that no other test starves them.
set(_realtime ${test_e2e_TESTS})
foreach(_t IN ITEMS HostStream.PlaysWhatTheClientSentBitExact HostStream.AfterAnUnderrunEveryFrameStillPlays)
  list(FIND test_host_TESTS ${_t} _at)
  if(_at GREATER -1)
    list(APPEND _realtime ${_t})
  endif()
endforeach()
if(_realtime)
  set_tests_properties(${_realtime} PROPERTIES RUN_SERIAL TRUE)
endif()
