module example.com/tarvel-bench/callplugin

go 1.19
