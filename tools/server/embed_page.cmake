# Writes the live page into a C++ source as one string, so the server
# carries it wherever it is installed: cmake -DIN=page.html -DOUT=x.cc -P this.
file(READ ${IN} page)
string(FIND "${page}" ")tavpage\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the string's end marker")
endif()
file(WRITE ${OUT} "// Generated from tools/server/page.html by embed_page.cmake.\nnamespace tav {\nextern const char PAGE_HTML[];\nconst char PAGE_HTML[] = R\"tavpage(${page})tavpage\";\n}  // namespace tav\n")
