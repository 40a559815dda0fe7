# cmake -DINPUT=FILE -DOUTPUT=FILE [-DMAN_PAGE=ON] -P windows-text.cmake: a
# text of the Windows download with Windows line ends; a man page formatted as
# plain text first (groff -man -Tascii, no overstrikes or escapes).
if(MAN_PAGE)
  execute_process(COMMAND groff -man -Tascii -P-cbou ${INPUT} OUTPUT_VARIABLE text RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "groff cannot format ${INPUT}")
  endif()
else()
  file(READ ${INPUT} text)
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
