# The ratios ours/raw as horizontal bars; 1 is parity with the raw calls.
set terminal pngcairo size 1000,600 font ",10"
set output out
set style fill solid 0.8
set key off
set xlabel "comlink / raw platform calls, same run: throughput (higher is better), round trip time (lower is better)"
set xrange [0:*]
set yrange [-1:*]
set ytics nomirror
set grid xtics
set arrow from 1, graph 0 to 1, graph 1 nohead dt 2 lw 2 lc rgb "black" front
plot data using (0.5*$3):1:(0.5*$3):(0.4):yticlabels(2) with boxxyerror lc rgb "#4477aa"
