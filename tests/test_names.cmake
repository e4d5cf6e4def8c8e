# Fails when a parameterised case has no readable name: a bare index as its name, or its parameter shown as
# raw bytes. Such a case cannot be told apart in CTest's list or in a failure report (see unit/named_rows.hpp).
execute_process(COMMAND "${TESTS}" --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Testliste nicht lesbar (${status})")
endif()
string(REGEX MATCHALL "\n  [^\n]*(/[0-9]+  #|-byte object <)[^\n]*" unreadable "\n${listing}")
if(unreadable)
  string(REPLACE ";" "" unreadable "${unreadable}")
  message(FATAL_ERROR "Fälle ohne lesbaren Namen:${unreadable}")
endif()
