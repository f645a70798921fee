vexmor_add_module(kymo_reader SOURCES src/reader/reader.cpp src/reader/reader_convert.cpp
                  src/reader/reader_blue.cpp src/reader/reader_sigmf.cpp src/reader/reader_csv.cpp
                  src/reader/reader_follow.cpp LIBS vexmor_cjson)
