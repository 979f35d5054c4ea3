# Read by CTest once the test programs have listed their tests. The test
# command runs more tests at once than there are processors; tests that play
# audio in real time and count on every frame or period arriving (the
# end-to-end programs, the host's streams that expect no underrun, the audio
# engine's thread on the real clock) run alone, so that no other test starves
# them.
set(_realtime ${test_e2e_TESTS})
foreach(_t IN ITEMS HostStream.PlaysWhatTheClientSentBitExact HostStream.AfterAnUnderrunEveryFrameStillPlays
               StreamTest.TheEnginesThreadPlaysInRealTime)
  list(FIND test_host_TESTS ${_t} _in_host)
  list(FIND test_audioengine_TESTS ${_t} _in_engine)
  if(_in_host GREATER -1 OR _in_engine GREATER -1)
    list(APPEND _realtime ${_t})
  endif()
endforeach()
if(_realtime)
  set_tests_properties(${_realtime} PROPERTIES RUN_SERIAL TRUE)
endif()

# The longest tests start first (ctest would otherwise start them in the
# order they are numbered, and the run would wait for them at its end).
set(_long EndpointFlow.A192kSineArrivesBitExact EndpointFlow.DopArrivesAsTheDsdItCarries
          ReceiverClockRecovery.TrimConvergesToTheDacClockAndTheBufferHolds AudioRingTest.OneProducerOneConsumer
          FilterTest.EventsComeAndGoWhileTheyAreRaised Discovery.ByNameResolvesOrSaysWhyNot
          ChooseByName.UnknownAndOtherVersionNamesAreRefusedAndChangeNothing
          AvahiDaemonInterop.AvahiBrowseSeesOurReceiverAndListFindsAvahiPublish)
set(_all)
get_cmake_property(_vars VARIABLES)
foreach(_v IN LISTS _vars)
  if(_v MATCHES "^test_.*_TESTS$")
    list(APPEND _all ${${_v}})
  endif()
endforeach()
foreach(_t IN LISTS _long)
  list(FIND _all ${_t} _at)
  if(_at GREATER -1)
    set_tests_properties(${_t} PROPERTIES COST 1000)
  endif()
endforeach()
