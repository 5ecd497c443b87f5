# Speed relative to each figure's baseline in the same run, as horizontal
# bars: throughput ratio, or baseline time / comlink time. 1 is parity.
set terminal pngcairo size 1100,1000 font ",9"
set output out
set style fill solid 0.8
set key off
set xlabel "comlink's speed relative to its baseline, same run (1 = parity; higher is better)"
set xrange [0:*]
set yrange [-1:*] reverse
set ytics nomirror
set grid xtics
set arrow from 1, graph 0 to 1, graph 1 nohead dt 2 lw 2 lc rgb "black" front
set arrow from 0.9, graph 0 to 0.9, graph 1 nohead dt 3 lw 1 lc rgb "#aa3333" front
plot data using (0.5*$3):1:(0.5*$3):(0.4):yticlabels(2) with boxxyerror lc rgb "#4477aa"
