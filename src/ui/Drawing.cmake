# The drawings of calls, written once for the screen and for PDF files. Qt Gui only, so that the
# command-line tool draws through the same code; included by the command-line tool's CMakeLists
# when the window is not built.
add_library(noctivox_drawing STATIC
    ${CMAKE_CURRENT_LIST_DIR}/UpwardCanvas.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SingleCallDrawing.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CallPreviewDrawing.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PdfExport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NightChart.cpp
)
target_include_directories(noctivox_drawing PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(noctivox_drawing
    PUBLIC noctivox_measurements  # CallMeasurements, parameter rows, contour points
    PUBLIC noctivox_identification  # the night report's passes
    PUBLIC Qt6::Gui               # QPainter, fonts, QPdfWriter
)

