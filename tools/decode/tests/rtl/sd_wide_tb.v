// A host and a card on a 4- or 8-line SD bus (WIDTH), as an RTL simulation
// dumps it: CLK, CMD and the DAT lines as one vector, sd_dat [WIDTH-1:0],
// in nested scopes (tb, tb.host, tb.card).
//
//   iverilog -P tb.WIDTH=8 -o tb sd_wide_tb.v && vvp tb +vcd=out.vcd
//
// The traffic, its data on every line (a byte is sent most significant bit
// first: on 4 lines a nibble a clock, on 8 a byte), each block with its
// start bit on all lines, a CRC16 (x^16 + x^12 + x^5 + 1) of each line's own
// bits, and its end bit:
//   CMD17 (READ_SINGLE_BLOCK) for block 0, R1 (status 0x900), the card's
//     512-byte block (byte k = (k * 5 + 1) mod 256);
//   CMD24 (WRITE_BLOCK) for block 0x10, R1 (0x900), the host's 512-byte
//     block (byte k = (k * 3 + 7) mod 256), the card's CRC status token on
//     DAT0: start bit, 101 (a CRC error), end bit, then DAT0 held low for 40
//     clocks (busy);
//   CMD13 (SEND_STATUS) for RCA 1, R1 (0xE00: state prg).
`timescale 1ns / 1ps

module sd_frames;
    function [6:0] crc7(input [39:0] bits);
        integer i;
        reg [6:0] c;
        begin
            c = 7'd0;
            for (i = 39; i >= 0; i = i - 1)
                c = {c[5:0], 1'b0} ^ ((c[6] ^ bits[i]) ? 7'h09 : 7'h00);
            crc7 = c;
        end
    endfunction
endmodule

// Drives CMD frames and DAT blocks, changing as CLK falls.
module sd_end #(parameter WIDTH = 4, parameter IS_HOST = 1) (input wire clk, inout wire cmd,
                                                             inout wire [WIDTH-1:0] dat);
    reg cmd_out;
    reg cmd_oe = 1'b0;
    reg [WIDTH-1:0] dat_out;
    reg dat_oe = 1'b0;
    assign cmd = cmd_oe ? cmd_out : 1'bz;
    assign dat = dat_oe ? dat_out : {WIDTH{1'bz}};

    sd_frames f ();

    task send_frame(input [5:0] index, input [31:0] argument);
        reg [47:0] frame;
        reg [1:0] start;
        integer i;
        begin
            start = IS_HOST ? 2'b01 : 2'b00;
            frame = {start, index, argument, f.crc7({start, index, argument}), 1'b1};
            for (i = 47; i >= 0; i = i - 1) begin
                @(negedge clk);
                cmd_oe = 1'b1;
                cmd_out = frame[i];
            end
            @(negedge clk);
            cmd_oe = 1'b0;
        end
    endtask

    task put(input [WIDTH-1:0] v);
        begin
            @(negedge clk);
            dat_oe = 1'b1;
            dat_out = v;
        end
    endtask

    // 512 bytes of (k * mul + add) mod 256 on every line, with a CRC16 each.
    task send_block(input integer mul, input integer add);
        reg [15:0] crc [0:WIDTH-1];
        reg [7:0] b;
        reg [WIDTH-1:0] v;
        integer k, s, l;
        begin
            for (l = 0; l < WIDTH; l = l + 1) crc[l] = 16'd0;
            put({WIDTH{1'b0}});
            for (k = 0; k < 512; k = k + 1) begin
                b = (k * mul + add) % 256;
                for (s = 8 / WIDTH - 1; s >= 0; s = s - 1) begin
                    v = b >> (s * WIDTH);
                    for (l = 0; l < WIDTH; l = l + 1)
                        crc[l] = {crc[l][14:0], 1'b0} ^ ((crc[l][15] ^ v[l]) ? 16'h1021 : 16'h0000);
                    put(v);
                end
            end
            for (s = 15; s >= 0; s = s - 1) begin
                for (l = 0; l < WIDTH; l = l + 1) v[l] = crc[l][s];
                put(v);
            end
            put({WIDTH{1'b1}});
            @(negedge clk);
            dat_oe = 1'b0;
        end
    endtask

    // The card's answer to a written block on DAT0: its CRC status, then busy.
    task send_crc_status(input [2:0] status, input integer busy);
        integer i;
        reg [4:0] token;
        begin
            token = {1'b0, status, 1'b1};
            for (i = 4; i >= 0; i = i - 1) put({{(WIDTH - 1){1'b1}}, token[i]});
            for (i = 0; i < busy; i = i + 1) put({{(WIDTH - 1){1'b1}}, 1'b0});
            put({WIDTH{1'b1}});
            @(negedge clk);
            dat_oe = 1'b0;
        end
    endtask
endmodule

module tb;
    parameter WIDTH = 4;
    reg sd_clk = 1'b0;
    wire sd_cmd;
    wire [WIDTH-1:0] sd_dat;
    pullup (sd_cmd);

    sd_end #(.WIDTH(WIDTH), .IS_HOST(1)) host (.clk(sd_clk), .cmd(sd_cmd), .dat(sd_dat));
    sd_end #(.WIDTH(WIDTH), .IS_HOST(0)) card (.clk(sd_clk), .cmd(sd_cmd), .dat(sd_dat));

    always #20 sd_clk = ~sd_clk; // 25 MHz

    reg [1023:0] vcd;
    initial begin
        if (!$value$plusargs("vcd=%s", vcd)) vcd = "sd_wide_tb.vcd";
        $dumpfile(vcd);
        $dumpvars(1, tb);
        $dumpvars(1, tb.host);
        $dumpvars(1, tb.card);
        repeat (16) @(posedge sd_clk);
        host.send_frame(6'd17, 32'h00000000);
        repeat (2) @(posedge sd_clk);
        card.send_frame(6'd17, 32'h00000900);
        repeat (4) @(posedge sd_clk);
        card.send_block(5, 1);
        repeat (8) @(posedge sd_clk);
        host.send_frame(6'd24, 32'h00000010);
        repeat (2) @(posedge sd_clk);
        card.send_frame(6'd24, 32'h00000900);
        repeat (4) @(posedge sd_clk);
        host.send_block(3, 7);
        repeat (2) @(posedge sd_clk);
        card.send_crc_status(3'b101, 40);
        repeat (8) @(posedge sd_clk);
        host.send_frame(6'd13, 32'h00010000);
        repeat (2) @(posedge sd_clk);
        card.send_frame(6'd13, 32'h00000E00);
        repeat (16) @(posedge sd_clk);
        $finish;
    end
endmodule
